// A 1 KB JSON object from Lua through LuaNetClient.Send to the reference
// room server on loopback TCP ("echo") and back to the script's response
// listener, and the parts of that trip measured on their own:
//   bridge     Lua calling a bound Send of the same signature, plus the
//              shell calling a Lua listener with the response's arguments
//   json       the client's JSON text -> typed object (request) and typed
//              object -> JSON text (response)
//   transport  the rest: send worker, binary documents, framing, sockets,
//              the server and the hand-over to the main thread
// and the trip without Lua (the network client's own sendText), whose
// difference to the whole trip is the bridge in place.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/script_api.h"
#include "lua/lua_class.h"
#include "lua/lua_state.h"
#include "net/message.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "tools/server/room_service.h"
#include "tools/server/tcp_room_server.h"

namespace roomshell {

namespace {

using nimbra::client::NetManager;
using nimbra::client::TDataSerializer;

// About 1 KB of JSON: texts, numbers, a nested object and an array, as a
// game's request would carry.
std::string Payload() {
  std::string text =
      "{\"room\":\"8\",\"seat\":3,\"score\":-1250,\"ratio\":0.75,\"player\":{\"name\":\"ann\","
      "\"level\":12,\"tags\":[\"a\",\"b\",\"c\"]},\"hand\":[";
  for (int i = 0; i < 40; ++i) {
    if (i) text += ",";
    text += std::to_string(i * 7 % 53);
  }
  text += "]";
  for (int i = 0; text.size() < 1000; ++i) {
    text += ",\"note" + std::to_string(i) + "\":\"the quick brown fox jumps over\"";
  }
  return text + "}";
}

// The whole trip. One request in flight at a time; the main thread polls
// the registry as the frame loop would, without sleeping.
void BM_SendRoundTrip1KB(benchmark::State& state) {
  room_server::RoomService service;
  room_server::TcpRoomServer server(room_server::TcpOptions{}, service);
  server.listen();
  std::thread serving([&] { server.run(); });
  NetManager::DebugPrint = false;
  {
    lua::LuaState lua_state;
    ScriptApi::BindNetwork(lua_state);
    lua_state.SetGlobal("payload", Payload());
    lua_state.SetGlobal("address", "127.0.0.1:" + std::to_string(server.port()));
    lua_state.DoString(
        "answered, connected = 0, nil\n"
        "conn = {}\n"
        "client = nimbra.host.LuaNetClient.New(address, 'bench', conn)\n"
        "client:SetNetConnectListener(function(o, code) connected = code end)\n"
        "client:SetCallBackListener(function(o, cmd, code, data, f) answered = answered + 1; last "
        "= data end)\n"
        "client:Connect()\n"
        "function SendOne() client:Send('echo', payload, SendOne) end\n"
        "function Answered() return answered end\n"
        "function Connected() return connected end\n");
    lua::LuaFunction connected = lua_state.GetFunction("Connected");
    while (!connected.Invoke<std::optional<int>>()) {
      NetManager::processEvents();
      std::this_thread::yield();
    }
    lua::LuaFunction send = lua_state.GetFunction("SendOne");
    lua::LuaFunction answered = lua_state.GetFunction("Answered");
    int expected = 0;
    for (auto _ : state) {
      send.Call();
      ++expected;
      while (answered.Invoke<int>() < expected) {
        NetManager::processEvents();
        std::this_thread::yield();
      }
    }
    lua_state.DoString("client:Destroy()");
  }
  NetManager::killAllConnection();
  NetManager::processEvents();
  server.stop();
  serving.join();
  NetManager::DebugPrint = true;
}
BENCHMARK(BM_SendRoundTrip1KB)->UseRealTime();

// The same trip without Lua: the network client's own sendText with a C++
// handler. The difference to the trip above is the bridge in place.
void BM_ClientRoundTrip1KB(benchmark::State& state) {
  room_server::RoomService service;
  room_server::TcpRoomServer server(room_server::TcpOptions{}, service);
  server.listen();
  std::thread serving([&] { server.run(); });
  NetManager::DebugPrint = false;
  {
    auto client =
        nimbra::client::NimbraClient::create("127.0.0.1:" + std::to_string(server.port()), "bench");
    client->connect();
    while (!client->isConnected()) {
      NetManager::processEvents();
      std::this_thread::yield();
    }
    const std::string payload = Payload();
    int answered = 0;
    int expected = 0;
    for (auto _ : state) {
      client->sendText("echo", payload, [&](nimbra::client::MessageResponse& r) {
        benchmark::DoNotOptimize(r.messageData->textParam);
        ++answered;
      });
      ++expected;
      while (answered < expected) {
        NetManager::processEvents();
        std::this_thread::yield();
      }
    }
    NetManager::killConnection(client->getId());
  }
  NetManager::processEvents();
  server.stop();
  serving.join();
  NetManager::DebugPrint = true;
}
BENCHMARK(BM_ClientRoundTrip1KB)->UseRealTime();

// The JSON share: the request's text parsed into the typed object the
// controller sends, and the response's object written back as text.
void BM_Json1KBBothWays(benchmark::State& state) {
  const std::string payload = Payload();
  const TDataSerializer& serializer = TDataSerializer::me();
  for (auto _ : state) {
    std::shared_ptr<nimbra::client::ITObject> object = serializer.json2object(payload);
    benchmark::DoNotOptimize(serializer.object2json(*object));
  }
}
BENCHMARK(BM_Json1KBBothWays);

// The bridge's share: the same crossings with nothing behind them.
class SendShape : public std::enable_shared_from_this<SendShape> {
 public:
  void Send(const std::string& cmd, const std::optional<std::string>& data,
            lua::LuaFunction callback) {
    // Kept as a request keeps it, released as its response does.
    held_ = std::make_shared<lua::LuaFunction>(std::move(callback));
    benchmark::DoNotOptimize(cmd.size() + (data ? data->size() : 0));
  }
  std::shared_ptr<lua::LuaFunction> held_;
};

void BM_BridgeCrossings1KB(benchmark::State& state) {
  lua::LuaState lua_state;
  lua::Class<SendShape>(lua_state, "bench.SendShape")
      .Constructor<>()
      .Method("Send", &SendShape::Send);
  lua_state.SetGlobal("payload", Payload());
  lua_state.DoString(
      "shape = bench.SendShape.New()\n"
      "conn = {}\n"
      "function SendOne() shape:Send('echo', payload, SendOne) end\n"
      "function listener(o, cmd, code, data, f) last = data end\n");
  lua::LuaFunction send = lua_state.GetFunction("SendOne");
  lua::LuaFunction listener = lua_state.GetFunction("listener");
  lua::LuaTable conn = lua_state.GetTable("conn");
  const std::string cmd = "echo";
  const std::string data = Payload();
  for (auto _ : state) {
    send.Call();
    listener.Invoke(conn, cmd, 0, data, send);
  }
}
BENCHMARK(BM_BridgeCrossings1KB);

}  // namespace

}  // namespace roomshell

BENCHMARK_MAIN();
