// LuaNetClient from a real Lua program against the reference room server on
// loopback (TCP and HTTP), and against a scripted peer where the server
// would never misbehave: what the listeners receive, in which order, and
// what the bridge releases.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lua/script_error_sink.h"
#include "net/net_manager.h"
#include "net/system_controller.h"
#include "net/t_object.h"
#include "tests/app/lua_host_fixture.h"
#include "tests/support/net_test_support.h"
#include "tools/server/http_room_server.h"
#include "tools/server/room_service.h"
#include "tools/server/tcp_room_server.h"

namespace roomshell {

namespace app_test {
namespace {

using nimbra::client::SystemController;
using nimbra::client::TObject;
using nimbra::client::testing::MakePacket;
using nimbra::client::testing::ScriptedServer;

// The program every test runs: Open makes a client whose listeners record
// what they receive; `seen` holds weakly what the bridge should let go of.
constexpr const char* kNetProgram = R"(
json = require('cjson')
seen = setmetatable({}, {__mode = 'k'})
function Main() end
function Open(address, protocol)
  log = {connects = {}, events = {}, responses = {}}
  conn = {name = 'conn'}
  if protocol then
    client = nimbra.host.LuaNetClient.New(address, 'roomgame', conn, protocol)
  else
    client = nimbra.host.LuaNetClient.New(address, 'roomgame', conn)
  end
  client:SetNetConnectListener(function(obj, code)
    log.connects[#log.connects + 1] = {obj = obj, code = code}
  end)
  client:SetNetEventListener(function(obj, cmd, data)
    log.events[#log.events + 1] = {obj = obj, cmd = cmd, data = data}
  end)
  client:SetCallBackListener(function(obj, cmd, code, data, f)
    log.responses[#log.responses + 1] = {obj = obj, cmd = cmd, code = code, data = data, f = f}
  end)
end
function Field(data, key) return json.decode(data)[key] end
)";

class LuaNetClientTest : public LuaHostTest {
 protected:
  void SetUp() override {
    LuaHostTest::SetUp();
    if (IsSkipped()) return;
    tcp_ = std::make_unique<room_server::TcpRoomServer>(room_server::TcpOptions{}, service_);
    tcp_->listen();
    tcp_thread_ = std::thread([this] { tcp_->run(); });
    http_ = std::make_unique<room_server::HttpRoomServer>(
        "127.0.0.1", 0, service_, nimbra::client::NetManager::DEFAULT_MAX_FRAME_BYTES);
    http_->listen();
    http_thread_ = std::thread([this] { http_->run(); });
    Publish({BaseScript(kNetProgram)});
    StartGame();
  }
  void TearDown() override {
    if (tcp_) {
      tcp_->stop();
      tcp_thread_.join();
      http_->stop();
      http_thread_.join();
    }
    LuaHostTest::TearDown();
  }

  std::string TcpAddress() const { return "127.0.0.1:" + std::to_string(tcp_->port()); }
  std::string HttpPrefix() const {
    return "http://127.0.0.1:" + std::to_string(http_->port()) + "/room/";
  }

  // Steps a bounded while (for checks that something does not happen).
  void Settle() {
    // One hundred frames with a pause of 1 ms each give the socket threads at least 100 ms of real
    // time. Frames alone could pass faster than a loopback packet travels, and a check that
    // nothing arrived would then prove little.
    for (int i = 0; i < 100; ++i) {
      Frames(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Declared before the servers that are built with it, so it is destroyed after them.
  room_server::RoomService service_;
  std::unique_ptr<room_server::TcpRoomServer> tcp_;
  std::unique_ptr<room_server::HttpRoomServer> http_;
  std::thread tcp_thread_;
  std::thread http_thread_;
};

// No case here calls Connect. The protocol shows in the values a fresh client reports: a TCP
// client starts unconnected with a ping of 1000, an HTTP client counts as connected from the start
// with a ping of 300.
TEST_F(LuaNetClientTest, NewTakesThreeOrFourArgumentsAndTellsTheProtocolApart) {
  struct Case {
    const char* protocol;  // the fourth argument, "" for none
    const char* connected;
    const char* ping;
  };
  const std::vector<Case> cases = {
      {"", "false", "1000"},  // TCP, not connected yet, no pong yet
      {"0", "false", "1000"},
      {"1", "true", "300"},    // HTTP
      {"1.9", "true", "300"},  // truncated to 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Run(std::string("Open('") + TcpAddress() + "'" +
        (*c.protocol ? std::string(", ") + c.protocol : "") + ")");
    EXPECT_EQ(Eval("client.IsConnected"), c.connected);
    EXPECT_EQ(Eval("client.AveragePingTime"), c.ping);
    // The next Open overwrites the global `client`, so each client is destroyed while the program
    // can still reach it.
    Run("client:Destroy()");
  }
  // The argument count and types fit here and only the value does not convert, so the message
  // differs from the one for the calls below: five arguments, two arguments, and a string in place
  // of the table.
  EXPECT_NE(ErrorOf("nimbra.host.LuaNetClient.New('h', 'g', {}, 1e20)").find("out of range"),
            std::string::npos);
  for (const char* code : {"nimbra.host.LuaNetClient.New('h', 'g', {}, 0, 5)",
                           "nimbra.host.LuaNetClient.New('h', 'g')",
                           "nimbra.host.LuaNetClient.New('h', 'g', 'not a table')"}) {
    EXPECT_NE(ErrorOf(code).find("invalid arguments to constructor nimbra.host.LuaNetClient.New"),
              std::string::npos)
        << code;
  }
  Run("Open('" + TcpAddress() + "')");
  EXPECT_NE(ErrorOf("client.IsConnected = true")
                .find("property nimbra.host.LuaNetClient.IsConnected is read-only"),
            std::string::npos);
  EXPECT_NE(ErrorOf("client:Send()").find("invalid arguments to nimbra.host.LuaNetClient.Send"),
            std::string::npos);
  // Session can be written as well as read, unlike IsConnected above. ClearResponse on a TCP
  // client raises no Lua error but leaves a warning, and exactly one is expected because this is
  // the only call of it in the test.
  Run("client.Session = 'token-1'");
  EXPECT_EQ(Eval("client.Session"), "token-1");
  Run("client:ClearResponse()");
  EXPECT_EQ(LogCount("TCP Unsupported!", engine::LogType::Warning), 1);
}

TEST_F(LuaNetClientTest, ARoomSessionOverTcpReachesTheListenersWithTheScriptsTable) {
  // Connect only starts the attempt. The result comes to the connect listener in a later frame, so
  // the test waits for it before it sends anything.
  Run("Open('" + TcpAddress() + "')\nclient:Connect()");
  ASSERT_TRUE(RunUntilLua("#log.connects == 1")) << LogText();
  EXPECT_EQ(Eval("log.connects[1].code"), "0");
  // rawequal compares identity and ignores metamethods, so this proves that the listener gets the
  // very table passed to New and not a copy with the same content.
  EXPECT_EQ(Eval("rawequal(log.connects[1].obj, conn)"), "true");
  EXPECT_EQ(Eval("client.IsConnected"), "true");

  // A request without a callback is answered by the server but reaches no
  // listener; the one after it, with a callback, does.
  Run("f_ok = function() end\n"
      "f_bad = function() end\n"
      "client:Send('login', '{\"user\":\"nobody\"}', nil)\n"
      "client:Send('login', '{\"user\":\"ann\"}', f_ok)\n"
      "client:Send('login', '{\"name\":\"ann\"}', f_bad)\n");
  // Three requests are sent but two answers are expected. Were the one for "nobody" delivered as
  // well, it would come first, and the first row below would read "nobody" where it expects "ann".
  ASSERT_TRUE(RunUntilLua("#log.responses == 2")) << LogText();
  struct Expected {
    const char* code;
    const char* data;  // Lua expression over `r`
    const char* value;
    const char* f;
  };
  const std::vector<Expected> expected = {
      // Result 0: the response's parameters as JSON.
      {"0", "Field(r.data, 'user')", "ann", "f_ok"},
      // Result 2: the request's own text.
      {"2", "r.data", "{\"name\":\"ann\"}", "f_bad"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Lua arrays start at 1, so row i of the table is checked against response i + 1. This also
    // fixes the order: answers arrive in the order of their requests.
    Run("r = log.responses[" + std::to_string(i + 1) + "]");
    EXPECT_EQ(Eval("rawequal(r.obj, conn)"), "true");
    EXPECT_EQ(Eval("r.cmd"), "login");
    EXPECT_EQ(Eval("r.code"), expected[i].code);
    EXPECT_EQ(Eval(expected[i].data), expected[i].value);
    EXPECT_EQ(Eval(std::string("rawequal(r.f, ") + expected[i].f + ")"), "true");
  }

  // Events: the chat line comes back to its sender as a server event.
  Run("client:Send('join_room', '{\"room\":\"8\"}', f_ok)\n"
      "client:Send('chat', '{\"text\":\"你好\"}', f_ok)\n");
  // The responses add up to four: two from the logins above, one for join_room and one for chat.
  // The event is awaited together with them because nothing here fixes whether it comes before or
  // after the chat's own response.
  ASSERT_TRUE(RunUntilLua("#log.events == 1 and #log.responses == 4")) << LogText();
  EXPECT_EQ(Eval("log.events[1].cmd"), "chat");
  EXPECT_EQ(Eval("Field(log.events[1].data, 'text')"), "你好");
  EXPECT_EQ(Eval("rawequal(log.events[1].obj, conn)"), "true");
  // The sender is alone in room 8, so the line is delivered to one member.
  EXPECT_EQ(Eval("Field(log.responses[4].data, 'delivered')"), "1");

  // The network client's log reaches the bridge's logger.
  EXPECT_GE(LogCount("Requst [TCP->chat", engine::LogType::Log), 1) << LogText();
}

// A listener that raises on every event: each error is reported once (the
// log shows the first in full and counts the others), and the messages
// behind it in the same frame are still handled.
TEST_F(LuaNetClientTest, AListenerErrorIsReportedAndTheOtherMessagesStillArrive) {
  std::vector<lua::ScriptError> reported;
  lua::ScriptErrorSink::Subscription watch =
      lua::ScriptErrorSink::Subscribe([&](const lua::ScriptError& e) { reported.push_back(e); });
  Run("Open('" + TcpAddress() +
      "')\n"
      "client:SetNetEventListener(function(obj, cmd, data)\n"
      "  log.events[#log.events + 1] = {cmd = cmd, data = data}\n"
      "  error('listener failed')\n"
      "end)\n"
      "client:Connect()\n");
  ASSERT_TRUE(RunUntilLua("#log.connects == 1"));
  Run("f = function() end\n"
      "client:Send('login', '{\"user\":\"dee\"}', f)\n"
      "client:Send('join_room', '{\"room\":\"9\"}', f)\n"
      "for i = 1, 20 do client:Send('chat', '{\"text\":\"' .. i .. '\"}', f) end\n");
  ASSERT_TRUE(RunUntilLua("#log.events == 20 and #log.responses == 22")) << LogText();
  EXPECT_EQ(Eval("Field(log.events[20].data, 'text')"), "20");
  ASSERT_EQ(reported.size(), 20u);
  // A second later the count of the repeats is logged.
  Frames(90);
  EXPECT_EQ(LogCount("listener failed\nstack traceback:", engine::LogType::Error), 1);
  int logged = 0;
  for (const std::string& line : LogLines("listener failed", engine::LogType::Error)) {
    const size_t more = line.rfind(" (");
    logged += line.ends_with(" more)") ? std::stoi(line.substr(more + 2)) : 1;
  }
  EXPECT_EQ(logged, 20) << LogText();
  EXPECT_EQ(reported[0].entry, lua::ScriptEntry::kNetworkListener);
  EXPECT_NE(reported[0].message.find("listener failed"), std::string::npos);
  EXPECT_EQ(Eval("client.IsConnected"), "true");
}

TEST_F(LuaNetClientTest, DataThatIsNoJsonObjectIsSentWithoutParameters) {
  Run("Open('" + TcpAddress() + "')\nclient:Connect()");
  ASSERT_TRUE(RunUntilLua("#log.connects == 1"));
  struct Case {
    const char* data;  // a Lua expression
    const char* echoed;
  };
  // The echo command sends back the parameters it received, so "nil" means that the request went
  // out without any. The rows cover plain text, a JSON array, empty and absent data, an object cut
  // short, and nesting 100000 levels deep, which must be refused without exhausting the stack.
  const std::vector<Case> cases = {
      {"'{\"a\":1}'", "{\"a\":1}"},
      {"'not json at all'", "nil"},
      {"'[1,2,3]'", "nil"},
      {"''", "nil"},
      {"nil", "nil"},
      {"'{\"a\":'", "nil"},
      {"string.rep('[', 100000)", "nil"},
  };
  // The log is emptied before each request, so index 1 is the answer to the current row. All rows
  // share one connection, and the check after the loop shows that none of them closed it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Run(std::string("log.responses = {}\nclient:Send('echo', ") + c.data + ", function() end)");
    ASSERT_TRUE(RunUntilLua("#log.responses == 1")) << LogText();
    EXPECT_EQ(Eval("log.responses[1].code"), "0");
    EXPECT_EQ(Eval("log.responses[1].data"), c.echoed);
  }
  EXPECT_EQ(Eval("client.IsConnected"), "true");
}

// The functions are keys of the weak table `seen` and locals of a `do` block, so after the block
// no variable of the script holds them. A key that stays after a collection is held by something
// else, such as the bridge or the response log.
TEST_F(LuaNetClientTest, ARequestsFunctionIsReleasedOnceItsResponseIsHandled) {
  Run("Open('" + TcpAddress() + "')\nclient:Connect()");
  ASSERT_TRUE(RunUntilLua("#log.connects == 1"));
  // One response with a listener, one while no listener is set: the bridge
  // lets go of both functions either way.
  Run("do local f = function() end; seen[f] = 'kept'; client:Send('echo', '{}', f) end");
  ASSERT_TRUE(RunUntilLua("#log.responses == 1"));
  // The recorded response holds the first function in its field `f`, so the log has to be emptied
  // before a collection can show what the bridge still keeps.
  Run("log.responses = {}\nclient:SetCallBackListener(nil)\n"
      "do local g = function() end; seen[g] = 'dropped'; client:Send('echo', '{}', g) end\n"
      "function AllReleased()\n"
      "  collectgarbage()\n"
      "  collectgarbage()\n"
      "  return next(seen) == nil\n"
      "end\n");
  // Both functions go once the second answer has been handled, though no
  // listener saw it.
  ASSERT_TRUE(RunUntilLua("AllReleased()"));
  EXPECT_EQ(Eval("#log.responses"), "0");
  // A listener set later does not receive what came while none was set.
  Run("client:SetCallBackListener(function(obj, cmd) log.responses[#log.responses + 1] = cmd end)\n"
      "client:Send('login', '{\"user\":\"bo\"}', function() end)");
  ASSERT_TRUE(RunUntilLua("#log.responses == 1"));
  EXPECT_EQ(Eval("log.responses[1]"), "login");
}

TEST_F(LuaNetClientTest, DestroyInsideTheConnectListenerReleasesEverythingOnce) {
  uint16_t closed_port = 0;
  {
    // The peer exists only to obtain a port number. Once the block ends nothing listens there, so
    // the connect attempt below is expected to fail.
    ScriptedServer gone;
    closed_port = gone.port();
  }
  // The listener set by Open is replaced before Connect, so `log` never takes hold of the
  // connection table. With `conn` cleared as well, that table and the new listener can be kept
  // alive only through the client.
  Run("calls = 0\n"
      "Open('127.0.0.1:" +
      std::to_string(closed_port) +
      "')\n"
      "seen[conn] = 'table'\n"
      "do\n"
      "  local listener = function(obj, code) calls = calls + 1; last_code = code; "
      "client:Destroy() end\n"
      "  seen[listener] = 'listener'\n"
      "  client:SetNetConnectListener(listener)\n"
      "end\n"
      "conn = nil\n"
      "client:Connect()\n");
  ASSERT_TRUE(RunUntilLua("calls == 1")) << LogText();
  EXPECT_EQ(Eval("last_code"), "3");  // connect failed
  // Destroy ran while the client was still inside its notification. The extra frames would bring
  // out a second call, and the count must stay at 1.
  Settle();
  EXPECT_EQ(Eval("calls"), "1");
  EXPECT_EQ(Eval("client.IsConnected"), "false");
  EXPECT_EQ(ErrorOf("client:Destroy()"), "");
  // A destroyed client takes further calls without effect.
  EXPECT_EQ(
      ErrorOf("client:Send('echo', '{}', function() calls = calls + 1 end)\nclient:Connect()"), "");
  Settle();
  EXPECT_EQ(Eval("calls"), "1");
  // The global `client` still refers to the destroyed client, so the two entries can vanish from
  // `seen` only if Destroy itself let go of them.
  Run("collectgarbage()\ncollectgarbage()\ncount = 0\nfor _ in pairs(seen) do count = count + 1 "
      "end");
  EXPECT_EQ(Eval("count"), "0");
}

TEST_F(LuaNetClientTest, AClientTheProgramDropsKillsItsConnectionWhenCollected) {
  Run("Open('" + TcpAddress() + "')\nclient:Connect()");
  ASSERT_TRUE(RunUntilLua("#log.connects == 1"));
  // The size before the drop is checked first, so the zero below means that this client went away
  // and not that it was never listed.
  ASSERT_EQ(nimbra::client::NetManager::clients().size(), 1u);
  // The listeners hold the bridge only through the script's own values.
  Run("client, conn = nil, nil\ncollectgarbage()\ncollectgarbage()");
  // `log.connects[1].obj` still holds the connection table, so the client has to be collectable
  // while that table lives on. A frame is stepped before the list is read again.
  Frames(1);
  EXPECT_EQ(nimbra::client::NetManager::clients().size(), 0u);
}

TEST_F(LuaNetClientTest, AnEventBeforeTheConnectCompletedIsNotDelivered) {
  // The scripted peer decides when the handshake ends. With UseValidateHandshake on, the client
  // sends a validate request and waits for the answer, which leaves a gap in which an event can be
  // sent too early.
  ScriptedServer peer;
  Run("nimbra.client.NetManager.UseValidateHandshake = true\n"
      "Open('" +
      peer.address() + "')\nclient:Connect()");
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readPacket());  // the validate request
  auto early = std::make_shared<TObject>();
  early->putString("$c", "early");
  peer.sendPacket(MakePacket(SystemController::ACTION_EVENT_CMD, early));
  // The client gets time to read the early event while the handshake is still open. If both
  // packets went out together, the test might not catch an event that is handled before the
  // answer.
  Settle();
  auto accept = std::make_shared<TObject>();
  accept->putInt("$r", 0);
  accept->putInt("$pc", 100);
  peer.sendPacket(MakePacket(SystemController::ACTION_VALIDATE, accept));
  auto after = std::make_shared<TObject>();
  after->putString("$c", "after");
  peer.sendPacket(MakePacket(SystemController::ACTION_EVENT_CMD, after));
  // An early event that had been delivered would already stand at index 1, and the check of its
  // name would find "early" instead of "after".
  ASSERT_TRUE(RunUntilLua("#log.events == 1")) << LogText();
  EXPECT_EQ(Eval("log.events[1].cmd"), "after");
  EXPECT_EQ(Eval("log.events[1].data"), "nil");  // an event without parameters
  EXPECT_EQ(Eval("log.connects[1].code"), "0");
}

TEST_F(LuaNetClientTest, OverHttpResponsesCarryTheAnswerOrTheRequestsText) {
  // No Connect is called, since an HTTP client is ready once made, and the last check shows that
  // its connect listener is never called.
  Run("Open('" + HttpPrefix() +
      "', 1)\n"
      "f = function() end\n"
      "client:Send('login', '{\"user\":\"cy\"}', f)\n"
      "client:Send('login', '{\"nick\":\"cy\"}', f)\n");
  ASSERT_TRUE(RunUntilLua("#log.responses == 2")) << LogText();
  // Two HTTP requests may be answered in either order, so the responses are sorted by code first:
  // index 1 is then the success with 0 and index 2 the refusal with 2.
  Run("table.sort(log.responses, function(a, b) return a.code < b.code end)");
  EXPECT_EQ(Eval("log.responses[1].code"), "0");
  EXPECT_EQ(Eval("Field(log.responses[1].data, 'user')"), "cy");
  EXPECT_EQ(Eval("log.responses[2].code"), "2");
  EXPECT_NE(Eval("log.responses[2].data"), "nil");
  EXPECT_EQ(Eval("rawequal(log.responses[1].f, f)"), "true");
  EXPECT_EQ(Eval("#log.connects"), "0");
}

}  // namespace
}  // namespace app_test

}  // namespace roomshell
