#include "startup/apk_upgrade_downloader.h"

#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "engine/time.h"
#include "engine/web_request.h"
#include "engine/worker.h"

namespace roomshell {

namespace {

void RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The task's cleanup, run when it ends and when it is abandoned mid-wait.
struct DownloadGuard {
  std::shared_ptr<engine::WebRequest> request;
  std::filesystem::path partial;
  bool valid = false;

  DownloadGuard() = default;
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  ~DownloadGuard() {
    if (request) request->Dispose();
    if (!valid && !partial.empty()) RemoveQuietly(partial);
  }
};

// Runs `work` on a worker thread while the task waits frame by frame, so
// that hashing a large installer never holds up a frame; its exception comes
// out of the co_yield that waits for it. `work` must own what it touches: an
// abandoned wait still lets it finish.
engine::Task WaitOnWorker(std::function<void()> work) {
  engine::Work<void> result = engine::OnWorker(std::move(work));
  while (!result.Ready()) co_yield engine::NextFrame{};
  result.Take();
}

}  // namespace

engine::Task ApkUpgradeDownloader::Run(ApkUpgradePackage package, std::filesystem::path destination,
                                       Progress progress, Done done) {
  std::filesystem::path partial = destination;
  partial += ".part";

  bool already_there = false;
  // Named locals, not temporaries inside the co_yield: the compiler mishandles
  // the lifetime of temporaries there.
  engine::Task check = WaitOnWorker([package, destination] { package.Validate(destination); });
  try {
    co_yield check;
    already_there = true;
  } catch (const std::exception&) {
    // Not there or not the one: download it.
  }
  if (already_there) {
    done(std::nullopt);
    co_return;
  }

  DownloadGuard guard;
  try {
    if (destination.has_parent_path())
      std::filesystem::create_directories(destination.parent_path());
    std::filesystem::remove(partial);
    guard.request = engine::WebRequest::Get(package.Url);
    guard.request->timeout = kTimeoutSeconds;
    guard.request->SetDownloadFile(partial, true);
    guard.request->Send();
  } catch (const std::exception&) {
    if (guard.request) guard.request->Dispose();
    guard.request.reset();
    RemoveQuietly(partial);
    done(kCannotSave);
    co_return;
  }
  guard.partial = partial;

  double last_activity = engine::Time::realtimeSinceStartup();
  uint64_t last_bytes = 0;
  while (!guard.request->isDone()) {
    uint64_t bytes = guard.request->downloadedBytes();
    double now = engine::Time::realtimeSinceStartup();
    if (bytes != last_bytes) {
      last_bytes = bytes;
      last_activity = now;
    }
    // More than the installer's exact length can never validate; stop
    // before it fills the disk.
    if (bytes > static_cast<uint64_t>(package.Size)) {
      guard.request->Abort();
      break;
    }
    if (now - last_activity > kStallSeconds) {
      guard.request->Abort();
      break;
    }
    if (progress) progress(static_cast<int64_t>(bytes), package.Size);
    co_yield engine::NextFrame{};
  }

  if (guard.request->result() == engine::WebRequest::Result::Success) {
    engine::Task publish =
        WaitOnWorker([package, partial, destination] { package.Publish(partial, destination); });
    try {
      co_yield publish;
      guard.valid = true;
    } catch (const std::exception&) {
      guard.valid = false;
    }
  }
  bool valid = guard.valid;
  guard.request->Dispose();
  guard.request.reset();
  if (!valid) RemoveQuietly(partial);

  if (valid && progress) progress(package.Size, package.Size);
  done(valid ? std::nullopt : std::optional<std::string>(kDownloadFailed));
}

}  // namespace roomshell
