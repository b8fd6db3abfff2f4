/*
 * Connects the host's empty collaborator slots to the concrete network, Lua, console, reporter,
 * resource and rendering code. Each slot is tested on its own, so a caller can fill some
 * beforehand and have the rest completed here, and a repeated call changes nothing. The lambdas do
 * their work only when the host calls them, so installing creates no component, console or
 * reporter.
 */
#include "app/lua_host_wiring.h"

#include <memory>
#include <optional>
#include <string>

#include "app/exception_reporter.h"
#include "app/host_collaborators.h"
#include "app/lua_const.h"
#include "app/test_console.h"
#include "app/vel_lua_client.h"
#include "engine/audio_clip.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "lua/lua_logger.h"
#include "net/net_manager.h"
#include "net/nimbra_runtime.h"
#include "render/ui_renderer.h"
#include "resources/resources_manager.h"

namespace roomshell {

namespace {

using nimbra::host::ResourcesManager;

class NimbraNetworkRuntime final : public NetworkRuntime {
 public:
  void init() override {
    using nimbra::client::NimbraRuntime;
    // Set before init, so that lines logged during initialisation already reach the Lua logger.
    NimbraRuntime::setLogOutput({
        [](const std::string& line) { lua::Logger::Log(line); },
        [](const std::string& line) { lua::Logger::LogWarning(line); },
        [](const std::string& line) { lua::Logger::LogError(line); },
    });
    NimbraRuntime::init();
  }
  void update() override { nimbra::client::NimbraRuntime::update(); }
  void destroy() override { nimbra::client::NimbraRuntime::destroy(); }
  void SetTimeoutTime(int seconds) override {
    nimbra::client::NetManager::setTIMEOUT_TIME(seconds);
  }
};

}  // namespace

void InstallLuaHost(HostCollaborators& with) {
  // Static because the accessor hands out a plain pointer that must outlive this call. Every set
  // of collaborators filled here shares this one object.
  static NimbraNetworkRuntime runtime;
  if (!with.network) with.network = []() -> NetworkRuntime* { return &runtime; };
  if (!with.add_lua_host) {
    with.add_lua_host = [](engine::GameObject& host, bool build_app) -> std::shared_ptr<LuaHost> {
      return host.AddComponent<VelLuaClient>(build_app);
    };
  }
  if (!with.make_console) {
    with.make_console = []() -> std::unique_ptr<DebugConsole> {
      return std::make_unique<TestConsole>();
    };
  }
  if (!with.make_reporter) {
    with.make_reporter = []() -> std::unique_ptr<CrashReporter> {
      return std::make_unique<ExceptionReporter>();
    };
  }
  if (!with.install_ui_loaders) {
    with.install_ui_loaders = [] { ResourcesManager::InstallUiLoaders(); };
  }
  if (!with.install_ui_renderer) {
    with.install_ui_renderer = [](engine::Engine& engine) { render::InstallUiRenderer(engine); };
  }
  // The directory is looked up at each call, so a later set_luaResDir takes effect and no live
  // engine is needed while installing. The lambda returns a copy of the string, not the reference.
  if (!with.lua_res_dir) with.lua_res_dir = [] { return LuaConst::luaResDir(); };
  if (!with.load_audio_clip) {
    with.load_audio_clip = [](const std::string& path, const std::optional<std::string>& group) {
      // Tests whether a group was given, not whether it has text, so an empty group name still
      // takes the group lookup.
      if (group) return ResourcesManager::LoadObjectByGroup<engine::AudioClip>(path, *group);
      return ResourcesManager::LoadObject<engine::AudioClip>(path);
    };
  }
}

void InstallLuaHost() { InstallLuaHost(HostCollaborators::Get()); }

}  // namespace roomshell
