// VerCheck::DownApp, VerCheck::RequestApkInstall and
// VerCheck::WaitForApkInstaller: the installer upgrade on the version view.
// Offer -> download -> "ready" -> hand-over -> watch -> message, each
// message's OK retrying the failed step; the game is not started in
// between. The two flags keep at most one download and one watch alive.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "engine/paths.h"
#include "engine/time.h"
#include "platform/platform_android.h"
#include "startup/apk_upgrade_downloader.h"
#include "startup/apk_upgrade_package.h"
#include "startup/ver_check.h"
#include "ui/component.h"
#include "ui/slider.h"
#include "ui/text_field.h"

namespace roomshell {

namespace {

constexpr const char* kDownloadedAndVerified =
    "安装包已下载并校验。点击确定打开系统安装界面，无需卸载。";
constexpr const char* kStoredInstallerInvalid = "安装包校验未通过，请重新下载。";
constexpr const char* kCannotOpenInstaller = "暂时无法打开安装界面，请重新打开应用后重试。";
constexpr const char* kPermissionRequired =
    "请允许此应用安装更新。授权返回后会继续安装；取消后可点击确定重试。";
constexpr const char* kInstallerOpened = "已打开系统安装界面。如已取消，点击确定可再次安装。";
constexpr const char* kInstallNotFinished =
    "安装未完成，请检查安装权限后重试；如仍无法安装，请联系管理员。";
constexpr double kInstallerWatchSeconds = 10;

// Clears a flag however the task that set it ends (done, stopped, or its
// component destroyed).
class FlagLease {
 public:
  // Sets the flag even if it is set already, so a task that must not run twice tests the flag
  // before taking the lease.
  explicit FlagLease(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagLease() { flag_ = false; }
  FlagLease(const FlagLease&) = delete;
  FlagLease& operator=(const FlagLease&) = delete;

 private:
  bool& flag_;
};

// A missing view, a missing child or a child of another kind is skipped, so progress reports do
// not depend on the layout.
void SetProgress(ui::Component* view, double value) {
  ui::Element* bar = view != nullptr ? view->GetChild("pb_progress") : nullptr;
  if (ui::Slider* slider = bar != nullptr ? bar->asSlider() : nullptr) slider->set_value(value);
}

void SetInfo(ui::Component* view, const std::string& text) {
  ui::Element* info = view != nullptr ? view->GetChild("tex_info") : nullptr;
  if (ui::TextField* field = info != nullptr ? info->asTextField() : nullptr) field->set_text(text);
}

// Whole KB, rounded down: 1535 bytes show as 1KB.
std::string DownloadStatus(int64_t bytes, int64_t size) {
  return "正在下载安装包(" + std::to_string(bytes / 1024) + "KB/" + std::to_string(size / 1024) +
         "KB)";
}

// Any other status ends in the "not finished" message, including "checking" when the watch ran out
// of time.
const char* InstallerMessage(const std::string& status) {
  if (status == "permission_required") return kPermissionRequired;
  if (status == "installer_opened") return kInstallerOpened;
  return kInstallNotFinished;
}

}  // namespace

engine::Task VerCheck::DownApp(ApkUpgradePackage package) {
  if (apkDownloadActive) co_return;
  FlagLease active(apkDownloadActive);
  const std::string final_path = engine::Paths::persistentDataPath() + "/apk-update.apk";
  std::optional<std::string> downloadError;

  // Called repeatedly while the download runs. A size of zero still updates the text but skips the
  // bar, which avoids a division by zero; 5 MiB of 20 MiB sets the bar to 25.
  ApkUpgradeDownloader::Progress progress = [this](int64_t bytes, int64_t size) {
    SetInfo(_version_view.get(), DownloadStatus(bytes, size));
    if (size > 0) {
      SetProgress(_version_view.get(),
                  std::min(100.0, static_cast<double>(bytes) * 100.0 / static_cast<double>(size)));
    }
  };
  // Capturing the local by reference works because it lives in this task's frame, which stays in
  // place while the task waits for the download.
  ApkUpgradeDownloader::Done done = [&downloadError](std::optional<std::string> error) {
    downloadError = std::move(error);
  };
  engine::Task download = ApkUpgradeDownloader::Run(package, final_path, progress, done);
  // Resumes after the download task has ended. Each of its normal endings calls done first, so an
  // empty downloadError below means the installer is in place.
  co_yield download;

  if (downloadError) {
    // The retry captures the package by value, since this task and its parameters are gone by the
    // time a later OK runs it.
    ShowTip(*downloadError, [this, package] { StartCoroutine(DownApp(package)); });
  } else {
    SetProgress(_version_view.get(), 100);
    ShowTip(kDownloadedAndVerified,
            [this, package, final_path] { RequestApkInstall(package, final_path); });
  }
}

void VerCheck::RequestApkInstall(const ApkUpgradePackage& package, const std::string& path) {
  if (apkInstallRequestActive) return;
  // The file is checked again at every hand-over, because it may have changed or vanished while a
  // message was waiting for its OK. A failure leads back to a new download, not to another install
  // attempt.
  try {
    package.Validate(path);
  } catch (const std::exception&) {
    ShowTip(kStoredInstallerInvalid, [this, package] { StartCoroutine(DownApp(package)); });
    return;
  }
  PlatformAndroid* platform = PlatformAndroid::Instance();
  const std::string status = platform == nullptr
                                 ? "activity_unavailable"
                                 : platform->RequestApkInstall(path, package.VersionCode);
  // These two statuses mean that no installer was opened, so there is nothing to watch and OK
  // repeats the request.
  if (status == "activity_unavailable" || status == "installer_unavailable") {
    ShowTip(kCannotOpenInstaller, [this, package, path] { RequestApkInstall(package, path); });
    return;
  }
  // Set before the watch starts, so a second request is turned away from this point on.
  apkInstallRequestActive = true;
  StartCoroutine(WaitForApkInstaller(package, path));
}

engine::Task VerCheck::WaitForApkInstaller(ApkUpgradePackage package, std::string path) {
  // The flag was set by RequestApkInstall; a watch that is abandoned must
  // not block every later hand-over.
  FlagLease watching(apkInstallRequestActive);
  // Also the value left if the loop body never runs.
  std::string status = "checking";
  const double deadline = engine::Time::realtimeSinceStartup() + kInstallerWatchSeconds;
  // Polls once per frame for at most ten seconds and stops at the first status other than
  // "checking". The platform object is looked up anew on each pass, and its absence ends the
  // watch.
  while (engine::Time::realtimeSinceStartup() < deadline) {
    PlatformAndroid* platform = PlatformAndroid::Instance();
    status = platform != nullptr ? platform->GetApkInstallStatus() : "installer_unavailable";
    if (status != "checking") break;
    co_yield engine::NextFrame{};
  }
  // Cleared before the message appears, because its OK calls RequestApkInstall, which does nothing
  // while the flag is set. The lease alone would clear it only when the task ends.
  apkInstallRequestActive = false;
  ShowTip(InstallerMessage(status), [this, package, path] { RequestApkInstall(package, path); });
}

}  // namespace roomshell
