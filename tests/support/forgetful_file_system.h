// ForgetfulFileSystem: the real file system, watched, with a power cut on
// demand. Put in force with common::ScopedFileSystem, it passes every call
// on and keeps, for the files under its root, what a crash would leave:
// - a file's content is what it held at its last sync through the seam
//   (WritableFile::Sync or SyncFile); a file written only by someone else
//   (a download) or never synced holds nothing;
// - a folder's entries are what they were at its last SyncDirectory: a file
//   created, renamed in or out, or removed since is as it was then.
// Crash() makes the disk under the root what a crash would leave, and from
// then on that is what counts as durable. Files under the root when it was
// made count as durable as they are.
//
//   ForgetfulFileSystem disk(root);
//   common::ScopedFileSystem in_force(disk);
//   common::AtomicReplace(root / "a", std::string_view("new"));
//   disk.Crash();  // "a" holds "new" only if every sync of the order ran
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_system.h"

namespace test_support {

class ForgetfulFileSystem final : public common::FileSystem {
 public:
  explicit ForgetfulFileSystem(const std::filesystem::path& root) : root_(Key(root)) {
    for (const std::filesystem::path& path : FilesOnDisk()) {
      auto node = std::make_shared<Node>(Node{ReadAll(path)});
      live_[path] = node;
      durable_[path] = node;
    }
  }

  std::unique_ptr<common::WritableFile> Create(const std::filesystem::path& given) override {
    auto file = real_.Create(given);
    const std::filesystem::path path = Key(given);
    std::lock_guard<std::mutex> lock(mutex_);
    auto node = std::make_shared<Node>();
    if (Watched(path)) live_[path] = node;
    return std::make_unique<File>(*this, std::move(file), node);
  }
  void SyncFile(const std::filesystem::path& given) override {
    real_.SyncFile(given);
    const std::filesystem::path path = Key(given);
    std::lock_guard<std::mutex> lock(mutex_);
    if (Watched(path)) LiveNode(path)->content = ReadAll(path);
  }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::string& what) override {
    real_.Rename(from, to, what);
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Node> node = LiveNode(Key(from));
    live_.erase(Key(from));
    if (Watched(Key(to))) live_[Key(to)] = node;
  }
  void SyncDirectory(const std::filesystem::path& given) override {
    real_.SyncDirectory(given);
    const std::filesystem::path dir = Key(given.empty() ? "." : given);
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::filesystem::path> names;
    for (const auto& [path, node] : live_) names.insert(path);
    for (const auto& [path, node] : durable_) names.insert(path);
    for (const std::filesystem::path& path : names) {
      if (path.parent_path() != dir) continue;
      std::error_code ec;
      auto live = live_.find(path);
      if (live == live_.end() || !std::filesystem::exists(path, ec)) {
        live_.erase(path);
        durable_.erase(path);
      } else {
        durable_[path] = live->second;
      }
    }
    ++folder_syncs_;
  }

  // The power cut: every file under the root becomes what survives it.
  void Crash() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::filesystem::path& path : FilesOnDisk()) {
      if (!durable_.contains(path)) std::filesystem::remove(path);
    }
    live_.clear();
    for (auto& [path, node] : durable_) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << node->content;
      auto copy = std::make_shared<Node>(*node);
      node = copy;
      live_[path] = copy;
    }
  }

  // How many folders were synced; for tests that want to see the seam used.
  int FolderSyncs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folder_syncs_;
  }

 private:
  // One file's durable content, shared by every name it has.
  struct Node {
    std::string content;
  };

  class File final : public common::WritableFile {
   public:
    File(ForgetfulFileSystem& fs, std::unique_ptr<common::WritableFile> real,
         std::shared_ptr<Node> node)
        : fs_(fs), real_(std::move(real)), node_(std::move(node)) {}
    void Append(std::span<const std::byte> data) override {
      real_->Append(data);
      written_.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    void Sync() override {
      real_->Sync();
      std::lock_guard<std::mutex> lock(fs_.mutex_);
      node_->content = written_;
    }
    void Close() override { real_->Close(); }

   private:
    ForgetfulFileSystem& fs_;
    std::unique_ptr<common::WritableFile> real_;
    std::shared_ptr<Node> node_;
    std::string written_;
  };

  // A path as the maps know it: absolute, normal, without a trailing "/".
  static std::filesystem::path Key(const std::filesystem::path& path) {
    std::filesystem::path key = std::filesystem::absolute(path).lexically_normal();
    return key.has_filename() ? key : key.parent_path();
  }
  bool Watched(const std::filesystem::path& path) const {
    auto [end, at] = std::mismatch(root_.begin(), root_.end(), path.begin(), path.end());
    return end == root_.end();
  }
  // The node behind a name, made (holding nothing durable) for a file
  // someone else wrote.
  std::shared_ptr<Node> LiveNode(const std::filesystem::path& path) {
    auto it = live_.find(path);
    if (it != live_.end()) return it->second;
    auto node = std::make_shared<Node>();
    if (Watched(path)) live_[path] = node;
    return node;
  }
  std::vector<std::filesystem::path> FilesOnDisk() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    return files;
  }
  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
  }

  common::FileSystem& real_ = common::FileSystem::Real();
  const std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Node>> live_;
  std::map<std::filesystem::path, std::shared_ptr<Node>> durable_;
  int folder_syncs_ = 0;
};

}  // namespace test_support
