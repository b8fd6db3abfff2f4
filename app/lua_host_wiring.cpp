#include "app/lua_host_wiring.h"

#include <optional>
#include <string>

#include "app/host_collaborators.h"
#include "app/lua_const.h"
#include "app/vel_lua_client.h"
#include "engine/audio_clip.h"
#include "engine/game_object.h"
#include "lua/lua_logger.h"
#include "net/net_manager.h"
#include "net/nimbra_runtime.h"
#include "resources/resources_manager.h"

namespace {

class NimbraNetworkRuntime final : public NetworkRuntime {
 public:
  void init() override {
    using nimbra::client::NimbraRuntime;
    NimbraRuntime::setLogOutput({
        [](const std::string& line) { lua::Logger::Log(line); },
        [](const std::string& line) { lua::Logger::LogWarning(line); },
        [](const std::string& line) { lua::Logger::LogError(line); },
    });
    NimbraRuntime::init();
  }
  void update() override { nimbra::client::NimbraRuntime::update(); }
  void destroy() override { nimbra::client::NimbraRuntime::destroy(); }
  void SetTimeoutTime(int seconds) override { nimbra::client::NetManager::setTIMEOUT_TIME(seconds); }
};

}  // namespace

void InstallLuaHost() {
  static NimbraNetworkRuntime runtime;
  HostCollaborators& with = HostCollaborators::Get();
  if (with.network == nullptr) with.network = &runtime;
  if (!with.add_lua_host) {
    with.add_lua_host = [](engine::GameObject& host) -> std::shared_ptr<LuaHost> {
      return host.AddComponent<VelLuaClient>();
    };
  }
  if (!with.lua_res_dir) with.lua_res_dir = [] { return LuaConst::luaResDir(); };
  if (!with.load_audio_clip) {
    with.load_audio_clip = [](const std::string& path, const std::optional<std::string>& group) {
      using nimbra::host::ResourcesManager;
      if (group) return ResourcesManager::LoadObjectByGroup<engine::AudioClip>(path, *group);
      return ResourcesManager::LoadObject<engine::AudioClip>(path);
    };
  }
}
