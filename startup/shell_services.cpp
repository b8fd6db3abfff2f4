/*
 * Gathers the shell's services into one HostCollaborators value and installs it for the process.
 * The single instances go in as accessors, not pointers, so the set can be built before they
 * exist: each lookup asks Instance() again.
 */
#include "startup/shell_services.h"

#include "app/lua_host_wiring.h"
#include "platform/pictures_script_api.h"
#include "platform/platform_android.h"
#include "platform/sdk_call_back.h"
#include "platform/voice.h"
#include "platform/voice_script_api.h"
#include "startup/hotupdate_script_api.h"
#include "startup/secure_bootstrap.h"
#include "startup/ver_check.h"

namespace roomshell {

HostCollaborators ShellServices() {
  HostCollaborators services;
  InstallLuaHost(services);
  services.platform = []() -> AndroidServices* { return PlatformAndroid::Instance(); };
  services.login = []() -> LoginCallbacks* { return SDKCallBack::Instance(); };
  services.startup = []() -> StartupFlow* { return VerCheck::Instance(); };
  services.cancel_voice_recording = [] { Voice::CrealRecord(); };
  return services;
}

void InstallShellServices() {
  // Assignment replaces the whole set, so a slot filled earlier does not survive it.
  HostCollaborators::Get() = ShellServices();
  InstallSecureStartup();
  RegisterShellScriptApi();
}

void RegisterShellScriptApi() {
  RegisterVoiceScriptApi();
  RegisterPicturesScriptApi();
  RegisterHotupdateScriptApi();
}

}  // namespace roomshell
