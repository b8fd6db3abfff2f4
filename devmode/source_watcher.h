// SourceWatcher: notices saved changes below a set of folders (inotify) and
// hands them over in batches, so that the usual editor saves make one
// change each: a write then rename over the file, a truncate then write,
// several files saved at once. A batch is ready once no event has come for
// the quiet time; a file created and removed within one batch (an editor's
// probe or backup) is left out, and so are names beginning with "." and
// names ending with "~". New folders are watched as they appear.
//
// Poll reads what the kernel has queued without blocking; it is called once
// a frame. Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/file_descriptor.h"

namespace roomshell {

class SourceWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{40};

  struct Batch {
    std::vector<std::filesystem::path> files;  // sorted, each once
    Clock::time_point first;                   // when its first event was read
  };

  // Throws IOException when inotify cannot be set up.
  explicit SourceWatcher(std::chrono::milliseconds quiet = kQuiet);
  // Watches `folder` and every folder below it (a missing one is skipped),
  // or only the file `file` names when given (the description).
  void Watch(const std::filesystem::path& folder);
  void WatchFile(const std::filesystem::path& file);
  // Reads the queued events; the finished batch, if one is ready.
  std::optional<Batch> Poll(Clock::time_point now = Clock::now());

 private:
  void AddFolder(const std::filesystem::path& folder);
  void Read(Clock::time_point now);

  common::FileDescriptor fd_;
  std::chrono::milliseconds quiet_;
  std::map<int, std::filesystem::path> folders_;
  std::set<std::filesystem::path> files_;  // single files watched in their folder
  std::set<int> file_only_;                // watches that stand for single files
  std::set<std::filesystem::path> changed_;
  std::set<std::filesystem::path> created_;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

}  // namespace roomshell
