// The collaborators of the application host that other subsystems provide:
// the network runtime, the Android bridge, the login callback receiver, the
// start-up flow, voice, the UI toolkit's loaders and renderer, the debug
// console, the crash reporter, the Lua host and the asset loader.
//
// Every slot has one form: a function. Accessors answer the live service
// (null while there is none), factories make what the host owns, the rest
// are plain calls. main builds the whole set once, before the scene exists
// (ShellServices, startup/shell_services.h), and installs it as Get(); a
// scene component whose slot is still empty (a scene built without main, as
// tests build them) fills its own accessor when it wakes up. An empty slot
// makes the host behave as a client without that service: no call is made,
// nothing is made, and queries give the platform's fallback values
// (battery 100, room id "").
//
// Main thread only, like everything the host does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/component.h"
#include "lua/lua_client.h"

namespace engine {
class AudioClip;
class Engine;
class GameObject;
}  // namespace engine

namespace roomshell {

// A script function the host calls back and then releases (a Lua function
// reference). Released or never set, it is absent. Errors raised by the
// script pass out of Call.
class ScriptFunction {
 public:
  virtual ~ScriptFunction() = default;
  virtual bool IsPresent() const = 0;
  virtual void Call(int result) = 0;
  virtual void Call(int result, const std::string& text) = 0;
  virtual void Release() = 0;
};

// The network client's runtime: set up on awake, pumped every frame, torn
// down on quit.
class NetworkRuntime {
 public:
  virtual ~NetworkRuntime() = default;
  virtual void init() = 0;
  virtual void update() = 0;
  virtual void destroy() = 0;
  // The network client's request time-out in seconds.
  virtual void SetTimeoutTime(int seconds) = 0;
};

// What the host passes through to the host activity.
class AndroidServices {
 public:
  virtual ~AndroidServices() = default;
  virtual void ShareLink(int id, const std::string& json_data) = 0;
  virtual void CopyTextToClipboard(const std::string& input) = 0;
  virtual float GetBatteryLevel() = 0;
  virtual std::string GetRoomID() = 0;
  // May throw when the activity cannot be reached.
  virtual void WXLogin() = 0;
};

// The receiver of the activity's login and share answers.
class LoginCallbacks {
 public:
  virtual ~LoginCallbacks() = default;
  virtual void SetAuthCallback(std::function<void(int, std::string)> callback) = 0;
  virtual void SetShareCallback(std::function<void()> callback) = 0;
  virtual void BeginWeChatLogin() = 0;
  virtual void WXAuthError(const std::string& reason) = 0;
};

class DebugConsole {
 public:
  virtual ~DebugConsole() = default;
  virtual void Open() = 0;
  virtual void Close() = 0;
};

class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void setUserID(const std::string& userid) = 0;
  virtual void AddUserValue(const std::string& key, const std::string& value) = 0;
};

// The Lua host component as the application host and the start-up flow see
// it: a Lua bridge client, so adding it to a scene object starts the Lua
// program (lua/lua_client.h).
class LuaHost : public lua::LuaClient {
 public:
  virtual void OnApplicationPause1() = 0;
  virtual void OnApplicationActive() = 0;
  // Makes the next require of the module load it afresh.
  virtual void Reload(const std::string& module) = 0;
};

// The start-up flow, as the restart path needs it.
class StartupFlow {
 public:
  virtual ~StartupFlow() = default;
  virtual void ResetGame() = 0;
};

struct HostCollaborators {
  // Accessors of the live services.
  std::function<NetworkRuntime*()> network;
  std::function<AndroidServices*()> platform;
  std::function<LoginCallbacks*()> login;
  std::function<StartupFlow*()> startup;

  // Factories of what the host owns.
  std::function<std::unique_ptr<DebugConsole>()> make_console;
  std::function<std::unique_ptr<CrashReporter>()> make_reporter;
  // Adds the Lua host component to `host`; build_app false is editor mode
  // (the Lua host reads its sources from disk instead of the release).
  std::function<std::shared_ptr<LuaHost>(engine::GameObject& host, bool build_app)> add_lua_host;

  // Calls.
  // Cancels any voice recording.
  std::function<void()> cancel_voice_recording;
  // Makes the UI toolkit read packages and fonts from the release first.
  std::function<void()> install_ui_loaders;
  // Makes the engine draw the UI into its screen every frame that changed it.
  std::function<void(engine::Engine&)> install_ui_renderer;
  // The directory the Lua sources of modules are read from.
  std::function<std::string()> lua_res_dir;
  // Loads an audio clip by path, within a group when one is given.
  std::function<std::shared_ptr<engine::AudioClip>(const std::string& path,
                                                   const std::optional<std::string>& group)>
      load_audio_clip;

  static HostCollaborators& Get();
};

}  // namespace roomshell
