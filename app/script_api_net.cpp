// The network client's script members: nimbra.client.NetManager (registry
// and settings) and nimbra.host.LuaNetClient (the Lua network bridge).
#include <memory>
#include <optional>
#include <string>

#include "app/lua_net_client.h"
#include "app/script_api.h"
#include "lua/lua_class.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"

namespace roomshell {

namespace {

using nimbra::client::NetManager;
using nimbra::client::NimbraClient;
using nimbra::host::LuaNetClient;

// A setting scripts read and write over one of NetManager's atomics.
template <class V, class A>
void Setting(lua::Class<NetManager>& cls, const char* name, A* setting) {
  // The lambdas capture the atomic's address, not its value, so each read loads the current
  // setting and a write is visible to other threads that load it. The address must outlive the Lua
  // state, which holds for NetManager's static members. The caller names V, which cannot be
  // deduced, while A follows from the pointer.
  cls.StaticProperty(
      name, [setting]() -> V { return setting->load(); },
      [setting](V value) { setting->store(value); });
}

void BindNetManager(lua::LuaState& state) {
  // Opaque to scripts: only passed back to NetManager.
  lua::Class<NimbraClient>(state, "nimbra.client.NimbraClient");
  // Kept in a named variable, unlike the other classes, because Setting takes it by reference to
  // add more members after the chain below.
  lua::Class<NetManager> cls(state, "nimbra.client.NetManager");
  cls.Static("processEvents", &NetManager::processEvents)
      .Static("getNetClient", &NetManager::getNetClient)
      .Static("killConnection", &NetManager::killConnection)
      .Static("killAllConnection", &NetManager::killAllConnection)
      .StaticProperty("TIMEOUT_TIME", &NetManager::getTIMEOUT_TIME, &NetManager::setTIMEOUT_TIME)
      .StaticProperty("VERSION", &NetManager::getVERSION, &NetManager::setVERSION)
      .StaticProperty("debug_print", &NetManager::getdebug_print, &NetManager::setdebug_print);
  // These names go straight to the atomics, while TIMEOUT_TIME, VERSION and debug_print above go
  // through getter and setter functions. Lua names are case-sensitive, so VERSION and Version are
  // two separate members.
  Setting<int32_t>(cls, "ConnectTimeOut", &NetManager::ConnectTimeOut);
  Setting<int32_t>(cls, "ReadTimeOut", &NetManager::ReadTimeOut);
  Setting<int32_t>(cls, "WriteTimeOut", &NetManager::WriteTimeOut);
  Setting<int32_t>(cls, "Version", &NetManager::Version);
  Setting<bool>(cls, "DebugPrint", &NetManager::DebugPrint);
  Setting<bool>(cls, "UseValidateHandshake", &NetManager::UseValidateHandshake);
}

// Send is registered once for each argument count, because the member pointer needs all three.
// Send("ping") becomes Send("ping", nullopt, {}), and the empty function makes it a request
// without an id, whose answer is ignored.
void BindLuaNetClient(lua::LuaState& state) {
  using nimbra::host::LuaNetClient;
  lua::Class<LuaNetClient>(state, "nimbra.host.LuaNetClient")
      .Constructor([](const std::string& host, const std::string& game, lua::LuaTable obj) {
        // With three arguments the protocol is left to New's default of 0, which is TCP; a script
        // that wants HTTP has to pass 1 as the fourth.
        return LuaNetClient::New(host, game, std::move(obj));
      })
      // The bridge truncates the number toward zero and refuses one out of
      // an int's range.
      .Constructor(
          [](const std::string& host, const std::string& game, lua::LuaTable obj, int protocol) {
            return LuaNetClient::New(host, game, std::move(obj), protocol);
          })
      .Method("Connect", &LuaNetClient::Connect)
      .Method("Send", &LuaNetClient::Send)
      .Method("Send", [](LuaNetClient& c, const std::string& cmd,
                         const std::optional<std::string>& data) { c.Send(cmd, data, {}); })
      .Method("Send",
              [](LuaNetClient& c, const std::string& cmd) { c.Send(cmd, std::nullopt, {}); })
      .Method("SetCallBackListener", &LuaNetClient::SetCallBackListener)
      .Method("SetNetEventListener", &LuaNetClient::SetNetEventListener)
      .Method("SetNetConnectListener", &LuaNetClient::SetNetConnectListener)
      .Method("ClearResponse", &LuaNetClient::ClearResponse)
      .Method("Destroy", &LuaNetClient::Destroy)
      .Property("Session", &LuaNetClient::Session, &LuaNetClient::set_Session)
      .ReadOnly("AveragePingTime", &LuaNetClient::AveragePingTime)
      .ReadOnly("IsConnected", &LuaNetClient::IsConnected);
}

}  // namespace

// Runs for each Lua state, but NetManager's settings are static and nothing here resets them, so
// values set by one state's scripts are still in force for the next.
void ScriptApi::BindNetwork(lua::LuaState& state) {
  BindNetManager(state);
  BindLuaNetClient(state);
}

}  // namespace roomshell
