// PlatformAndroid: the one place where the shell calls the host activity for
// its ordinary services (share, clipboard, battery, room id, WeChat login,
// installer hand-over, installed version).
//
// Callers never see an exception from it. The activity is looked up once
// (and looked up again after a failed attempt); when there is none (another
// platform) every operation quietly returns its fallback, and a call the
// activity raises on logs "[PlatformAndroid] <method> unavailable: <message>"
// and returns the fallback. WXLogin reports its failures to SDKCallBack as
// "send_failed", and RequestApkInstall answers "activity_unavailable" or
// "installer_unavailable", both without a log.
//
// On awake it becomes the application host's Android services.
//
// Main thread only; every activity call is synchronous.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/host_collaborators.h"
#include "engine/android_bridge.h"
#include "engine/component.h"

namespace roomshell {

class PlatformAndroid : public engine::Component, public AndroidServices {
 public:
  // The component, from its Awake until it is destroyed; null otherwise.
  static PlatformAndroid* Instance();

  void ShareLink(int id, const std::string& json_data) override;
  void CopyTextToClipboard(const std::string& input) override;
  float GetBatteryLevel() override;  // 100 on fallback
  std::string GetRoomID() override;  // "" on fallback
  void WXLogin() override;
  std::string RequestApkInstall(const std::string& path, int64_t expectedVersionCode);
  std::string GetApkInstallStatus();  // "installer_unavailable" on fallback
  int64_t GetInstalledVersionCode();  // 0 on fallback
  void UpdateApp(const std::string& url);
  int GetVersion();  // 0 on fallback

  void Awake() override;
  void Start() override;
  void OnDestroy() override;

 private:
  bool EnsureActivity();

  template <typename... Args>
  void SafeCall(const std::string& method, Args&&... args);
  template <typename T, typename... Args>
  T SafeCallResult(const std::string& method, T fallback, Args&&... args);

  static void Unavailable(const std::string& method, const std::exception& e);

  std::optional<engine::AndroidClass> _player;
  engine::AndroidObject _activity;
};

}  // namespace roomshell
