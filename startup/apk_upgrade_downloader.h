// ApkUpgradeDownloader: downloads the installer a release asks for and
// publishes it at its destination only once it has proved to be that
// installer (ApkUpgradePackage::Validate).
//
// Run is a stepped task. An installer already valid at the destination is
// reused without a download. Otherwise the body streams to destination +
// ".part"; a transfer that receives no new byte for more than 30 seconds of
// real time is aborted, and so is one that receives more bytes than the
// installer's length. progress(bytes, size) is called every frame while
// the transfer runs (and with (size, size) at the end of a good download);
// done is called exactly once when the task ends by itself: with nothing on
// success, or with a user-facing message. Whether it ends or is abandoned,
// the request is released and a partial or invalid download is removed; a
// valid installer at the destination is never replaced by anything else.
// The file checks (a whole-file SHA-256) run on a worker thread while the
// task waits frame by frame; everything else happens on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/task.h"
#include "startup/apk_upgrade_package.h"

namespace roomshell {

class ApkUpgradeDownloader {
 public:
  using Progress = std::function<void(int64_t bytes, int64_t total)>;
  using Done = std::function<void(std::optional<std::string> error)>;

  static constexpr double kStallSeconds = 30;
  static constexpr int kTimeoutSeconds = 900;
  static constexpr const char* kCannotSave = "无法保存安装包，请检查可用空间后重试。";
  static constexpr const char* kDownloadFailed =
      "下载失败或安装包校验未通过，请检查网络和可用空间后重试。";

  // `progress` may be empty; `done` must not be.
  static engine::Task Run(ApkUpgradePackage package, std::filesystem::path destination,
                          Progress progress, Done done);
};

}  // namespace roomshell
