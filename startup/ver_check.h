// VerCheck: the scene component that owns the start-up screen (the version
// view, "ui://Hotupdate/Version" of the built-in package
// "base/embed/ui/Hotupdate") and runs the start-up: on start and after every
// game restart it shows the view and runs CheckNet, whose work is the
// secure bootstrap. ShowTip is the start-up's one message box: a text and
// an OK button whose action is a retry or the next step; only the latest
// message's action stays. No start-up failure ends the application.
//
// The view's parts: controller "state" (page 0 progress, page 1 message),
// texts "tex_tip" and "tex_info", button "btn_ok", slider "pb_progress"
// (0 to 100). Whatever it shows is also reported to the log
// (VersionViewReport). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/host_collaborators.h"
#include "engine/component.h"
#include "engine/task.h"

namespace ui {
class Component;
}

namespace roomshell {

class VersionViewReport;
class ApkUpgradePackage;

class VerCheck : public engine::Component, public StartupFlow {
 public:
  static constexpr const char* kPackagePath = "base/embed/ui/Hotupdate";
  static constexpr const char* kViewUrl = "ui://Hotupdate/Version";
  static constexpr const char* kEmbedBasePath = "base/embed";

  VerCheck();
  ~VerCheck() override;

  // The instance, from its Awake until it is destroyed; null otherwise.
  static VerCheck* Instance();

  bool apkDownloadActive = false;
  bool apkInstallRequestActive = false;

  // The view shown now, or null.
  ui::Component* versionView() const { return _version_view.get(); }

  void Awake() override;
  void Start() override;
  void Update() override;
  void OnDestroy() override;

  void CreateVersionView();
  // Disposes and forgets the view (the bootstrap does so before the game
  // starts).
  void DisposeVersionView();
  engine::Task CheckNet();
  // Shows `text` on the message page; OK returns to the progress page and
  // then runs `callback` if there is one.
  void ShowTip(const std::string& text, std::function<void()> callback);
  void ResetGame() override;

  // The secure bootstrap (secure_bootstrap.cpp). The core does the work and
  // reports an expected failure through `fail` (a later message replaces an
  // earlier one); SecureBootstrap runs it step by step, turns any error it
  // raises into the start-up rejection message, and shows a failure with a
  // retry (a new CheckNet).
  engine::Task SecureBootstrapCore(std::function<void(std::string)> fail);
  engine::Task SecureBootstrap();

  // The installer upgrade (apk_install_flow.cpp). DownApp downloads the
  // installer (one download at a time) and offers the hand-over;
  // RequestApkInstall validates it and hands it to the system installer;
  // WaitForApkInstaller watches the installer for up to 10 seconds of real
  // time and says what came of it. Every outcome ends in ShowTip with an OK
  // that retries the failed step or goes on to the next.
  engine::Task DownApp(ApkUpgradePackage package);
  void RequestApkInstall(const ApkUpgradePackage& package, const std::string& path);
  engine::Task WaitForApkInstaller(ApkUpgradePackage package, std::string path);

  // True while the message page with its OK button is shown; ClickOk clicks
  // that button (for the terminal and unattended runs) and says whether it
  // could.
  bool IsOkShown() const;
  bool ClickOk();

 private:
  engine::Task __WaitReset();

  std::shared_ptr<ui::Component> _version_view;
  std::unique_ptr<VersionViewReport> _report;
};

}  // namespace roomshell
