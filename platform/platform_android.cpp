/*
 * Passes shell requests to the Android activity as method calls by name. SafeCall and
 * SafeCallResult carry the ordinary ones: they get the cached activity from EnsureActivity, make
 * the call and turn an exception into a log line. WXLogin and RequestApkInstall do this
 * themselves, because their callers need a particular failure word. Awake publishes the component
 * through g_instance and the host's platform slot.
 */
#include "platform/platform_android.h"

#include <utility>

#include "engine/log.h"
#include "platform/sdk_call_back.h"

namespace roomshell {

namespace {
PlatformAndroid* g_instance = nullptr;
}  // namespace

PlatformAndroid* PlatformAndroid::Instance() { return g_instance; }

void PlatformAndroid::Awake() {
  g_instance = this;
  // A scene built without the shell's set reaches this component all the same.
  auto& slot = HostCollaborators::Get().platform;
  // The slot holds a lookup, not a pointer, so after OnDestroy it yields null rather than a
  // destroyed component. A slot that is already filled is kept.
  if (!slot) slot = []() -> AndroidServices* { return PlatformAndroid::Instance(); };
}

void PlatformAndroid::Start() { EnsureActivity(); }

void PlatformAndroid::OnDestroy() {
  // A newer component may have replaced g_instance in its own Awake; destroying the older one must
  // not clear it.
  if (g_instance == this) g_instance = nullptr;
}

bool PlatformAndroid::EnsureActivity() {
  if (_activity) return true;
  if (!engine::AndroidBridge::IsAndroid()) return false;
  try {
    // The class survives an attempt that finds no activity, so the next attempt repeats only the
    // field lookup.
    if (!_player) _player.emplace(engine::AndroidClass::kPlayer);
    _activity = _player->GetStaticObject("currentActivity");
    return static_cast<bool>(_activity);
  } catch (const std::exception&) {
    // Looked up again on the next call.
    return false;
  }
}

void PlatformAndroid::Unavailable(const std::string& method, const std::exception& e) {
  engine::Log::Warning("[PlatformAndroid] " + method + " unavailable: " + e.what());
}

template <typename... Args>
void PlatformAndroid::SafeCall(const std::string& method, Args&&... args) {
  if (!EnsureActivity()) return;
  try {
    _activity.Call(method, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    Unavailable(method, e);
  }
}

// Callers name T explicitly: a fallback of "" would otherwise deduce a character pointer, and T
// also selects the result type of the activity call.
template <typename T, typename... Args>
T PlatformAndroid::SafeCallResult(const std::string& method, T fallback, Args&&... args) {
  if (!EnsureActivity()) return fallback;
  try {
    return _activity.Call<T>(method, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    Unavailable(method, e);
    return fallback;
  }
}

void PlatformAndroid::ShareLink(int id, const std::string& json_data) {
  // "OnShareAction" is the message name SDKCallBack registers for the end of a share.
  SafeCall("__shareLink", static_cast<int32_t>(id), json_data, "OnShareAction");
}

void PlatformAndroid::CopyTextToClipboard(const std::string& input) {
  SafeCall("__copyTextToClipboard", input);
}

float PlatformAndroid::GetBatteryLevel() { return SafeCallResult<float>("__getBattery", 100.0f); }

std::string PlatformAndroid::GetRoomID() { return SafeCallResult<std::string>("__getRoomID", ""); }

void PlatformAndroid::WXLogin() {
  // Only an activity found earlier counts here; the lookup is not retried.
  if (!_activity) {
    // Ends a waiting login at once instead of leaving it to the timeout; SDKCallBack drops the
    // word when no login is waiting.
    if (SDKCallBack* callback = SDKCallBack::Instance()) callback->WXAuthError("send_failed");
    return;
  }
  try {
    _activity.Call("__auth", int32_t{1}, "");
  } catch (const std::exception&) {
    if (SDKCallBack* callback = SDKCallBack::Instance()) callback->WXAuthError("send_failed");
  }
}

std::string PlatformAndroid::RequestApkInstall(const std::string& path,
                                               int64_t expectedVersionCode) {
  if (!EnsureActivity()) return "activity_unavailable";
  try {
    return _activity.Call<std::string>("__requestApkInstall", path, expectedVersionCode);
  } catch (const std::exception&) {
    return "installer_unavailable";
  }
}

std::string PlatformAndroid::GetApkInstallStatus() {
  return SafeCallResult<std::string>("__getApkInstallStatus", "installer_unavailable");
}

int64_t PlatformAndroid::GetInstalledVersionCode() {
  return SafeCallResult<int64_t>("__getInstalledVersionCode", 0);
}

void PlatformAndroid::UpdateApp(const std::string& url) { SafeCall("__installApk", url); }

int PlatformAndroid::GetVersion() { return SafeCallResult<int32_t>("__getVersion", 0); }

}  // namespace roomshell
