/*
 * Collects inotify events and hands them out as batches of changed paths. Watch and WatchFile
 * register folders and record each watch descriptor's path in folders_. Poll lets Read drain the
 * kernel's queue into changed_ and created_, then returns a batch once nothing new has been read
 * for the quiet time.
 */
#include "devmode/source_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace roomshell {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFileEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_MODIFY;

bool Ignored(const std::string& leaf) {
  return leaf.empty() || leaf.starts_with(".") || leaf.ends_with("~");
}

}  // namespace

SourceWatcher::SourceWatcher(std::chrono::milliseconds quiet)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), quiet_(quiet) {
  if (!fd_.valid())
    throw common::IOException(std::string("cannot watch the sources: ") + std::strerror(errno));
}

void SourceWatcher::Watch(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  AddFolder(folder);
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    if (Ignored(it->path().filename().string())) {
      // Keeps the walk out of an ignored folder: without this, everything below a .git folder
      // would be watched.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) AddFolder(it->path());
  }
}

void SourceWatcher::WatchFile(const fs::path& file) {
  const fs::path absolute = fs::absolute(file);
  files_.insert(absolute);
  // Watches the parent folder, since a watch on the file itself would stay with the old inode when
  // an editor renames a new file over it.
  const int wd = ::inotify_add_watch(fd_.get(), absolute.parent_path().c_str(), kFileEvents);
  if (wd < 0) return;
  // inotify returns the same descriptor for a folder already watched. Such a folder must not
  // become file-only, so this test has to come before the emplace.
  if (!folders_.contains(wd)) file_only_.insert(wd);
  folders_.emplace(wd, absolute.parent_path());
}

void SourceWatcher::AddFolder(const fs::path& folder) {
  const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kFileEvents | IN_ONLYDIR);
  if (wd < 0) return;
  // The whole folder counts from now on, even if WatchFile had registered it for a single file.
  file_only_.erase(wd);
  folders_[wd] = folder;
}

void SourceWatcher::Read(Clock::time_point now) {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    // With the descriptor non-blocking, an empty queue ends the loop here with an error result.
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: the header is followed by len bytes of padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      auto folder = folders_.find(event->wd);
      if (folder == folders_.end() || event->len == 0) continue;
      const std::string leaf(event->name);
      if (Ignored(leaf)) continue;
      const fs::path path = folder->second / leaf;
      if (file_only_.contains(event->wd) && !files_.contains(path)) continue;
      if (event->mask & IN_ISDIR) {
        if (!(event->mask & (IN_CREATE | IN_MOVED_TO))) continue;
        Watch(path);
        // What is in it already came before its watch.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != decltype(it)();
             it.increment(ec)) {
          if (it->is_regular_file() && !Ignored(it->path().filename().string()))
            changed_.insert(it->path());
        }
        if (first_ == Clock::time_point{}) first_ = now;
        last_ = now;
        continue;
      }
      // A file renamed into place is not noted here, so Poll reports it even if it is gone again.
      if (event->mask & IN_CREATE) created_.insert(path);
      changed_.insert(path);
      if (first_ == Clock::time_point{}) first_ = now;
      last_ = now;
    }
  }
}

std::optional<SourceWatcher::Batch> SourceWatcher::Poll(Clock::time_point now) {
  Read(now);
  // With a quiet time of 40 ms, events read at 0 and 30 ms make a batch from 70 ms on.
  if (changed_.empty() || now - last_ < quiet_) return std::nullopt;
  Batch batch;
  batch.first = first_;
  for (const fs::path& path : changed_) {
    std::error_code ec;
    // Made and gone within the batch: an editor's scratch file.
    if (created_.contains(path) && !fs::exists(path, ec)) continue;
    batch.files.push_back(path);
  }
  changed_.clear();
  created_.clear();
  first_ = {};
  if (batch.files.empty()) return std::nullopt;
  return batch;
}

}  // namespace roomshell
