// Request numbering and response matching, server events and the lag
// monitor, against a scripted peer and a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "net/lag_monitor.h"
#include "net/net_clock.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/system_controller.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "tests/support/net_test_support.h"

namespace nimbra::client {
namespace {

using testing::MakePacket;
using testing::PumpFor;
using testing::PumpUntil;
using testing::ScriptedServer;

struct Answer {
  std::string command;
  int32_t code;
  std::optional<std::string> text;
  std::shared_ptr<ITObject> param;
};

// Each test begins with a connected TCP client and a peer that has already read the first ping.
// TearDown kills the client before the members are destroyed, so callbacks that captured this do
// not find the vectors gone.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before create, because it kills every registered client. The event listener is
    // attached before connect, so no event can slip past it. A fatal assertion in SetUp makes
    // gtest skip the test body.
    testing::ResetNetworkState();
    client = NimbraClient::create(server.address(), "game");
    client->addEventListener(NetClientEvent::OnEvent, [this](const Event& e) {
      events.push_back(*e.getParameterAs<std::shared_ptr<Message>>("msg"));
    });
    client->connect();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(PumpUntil([&] { return client->isConnected(); }));
    // Without the validate handshake the client's first packet is a ping. Taking it out here
    // leaves the requests as the next packets that NextRequest reads.
    std::optional<Packet> ping = server.readPacket();
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->actionID, SystemController::ACTION_PINGPONG);
  }
  void TearDown() override { testing::ResetNetworkState(); }

  ResponseCallback Recorder() {
    return [this](MessageResponse& r) {
      answers.push_back(
          {r.messageData->command, r.returnCode, r.messageData->textParam, r.messageData->param});
    };
  }
  // The next request the server receives.
  Packet NextRequest() {
    std::optional<Packet> p = server.readPacket();
    EXPECT_TRUE(p);
    if (!p) return {};
    EXPECT_EQ(p->actionID, SystemController::ACTION_REQUST_CMD);
    return *p;
  }
  void Respond(std::optional<int32_t> gid, int32_t result, std::shared_ptr<ITObject> p = nullptr) {
    // Builds the response layout: $r for the result, $gi for the request id and $p for nested
    // parameters. An empty gid or a null p leaves its key out. Both numbers go in as ints, since
    // an id sent as a short is rejected.
    auto params = std::make_shared<TObject>();
    params->putInt("$r", result);
    if (gid) params->putInt("$gi", *gid);
    if (p) params->putTObject("$p", p);
    server.sendPacket(MakePacket(SystemController::ACTION_REQUST_CMD, params));
  }

  testing::LogCapture log;
  ScriptedServer server;
  std::shared_ptr<NimbraClient> client;
  std::vector<Answer> answers;
  std::vector<std::shared_ptr<Message>> events;
};

// The id pairs a response with its callback, so a request sent without a callback carries no $gi
// and uses up no number: login gets 1, fire none, join 2. The key lists also fix the order in
// which the fields are written.
TEST_F(ControllerTest, RequestIdsCountOnlyRequestsThatWantAResponse) {
  client->sendText("login", "{\"user\":\"ann\",\"n\":3}", Recorder());
  client->sendText("fire", "{}", nullptr);
  client->sendText("join", "", Recorder());

  Packet login = NextRequest();
  EXPECT_EQ(login.parameters->getKeys(), (std::vector<std::string>{"$c", "$p", "$gi"}));
  EXPECT_EQ(*login.parameters->getString("$c"), "login");
  EXPECT_EQ(login.parameters->getInt("$gi"), 1);
  std::shared_ptr<ITObject> p = login.parameters->getTObject("$p");
  EXPECT_EQ(*p->getString("user"), "ann");
  EXPECT_EQ(p->getInt("n"), 3);

  Packet fire = NextRequest();
  EXPECT_EQ(fire.parameters->getKeys(), (std::vector<std::string>{"$c", "$p"}));

  Packet join = NextRequest();  // empty text: no "$p"
  EXPECT_EQ(join.parameters->getKeys(), (std::vector<std::string>{"$c", "$gi"}));
  EXPECT_EQ(join.parameters->getInt("$gi"), 2);
}

TEST_F(ControllerTest, TextThatIsNotAJsonObjectSendsTheCommandOnly) {
  // An array, broken JSON, an object with a null value and a bare number: each drops $p entirely,
  // yet the request still goes out and keeps its id.
  for (const char* text : {"[1,2]", "not json", "{\"a\":null}", "7"}) {
    SCOPED_TRACE(text);
    client->sendText("cmd", text, Recorder());
    Packet request = NextRequest();
    EXPECT_EQ(request.parameters->getKeys(), (std::vector<std::string>{"$c", "$gi"}));
  }
}

TEST_F(ControllerTest, ASuccessfulResponseCarriesTheServerParameters) {
  auto msg = client->sendText("login", "{\"user\":\"ann\"}", Recorder());
  const int32_t gid = NextRequest().parameters->getInt("$gi");
  auto result = std::make_shared<TObject>();
  result->putInt("score", 12);
  Respond(gid, 0, result);
  ASSERT_TRUE(PumpUntil([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0].command, "login");
  EXPECT_EQ(answers[0].code, 0);
  // The text is rendered from the server's $p and takes the place of the request text.
  EXPECT_EQ(answers[0].text, "{\"score\":12}");
  EXPECT_EQ(answers[0].param->getInt("score"), 12);
  EXPECT_EQ(msg->gid, gid);
  EXPECT_GT(msg->lastTime, 0);
  EXPECT_TRUE(log.contains(LoggerLevel::DEBUG, "Requst [TCP->login] ->param:{\"user\":\"ann\"}"));
}

TEST_F(ControllerTest, ASuccessWithoutParametersLeavesNone) {
  client->sendText("ping", "{\"x\":1}", Recorder());
  Respond(NextRequest().parameters->getInt("$gi"), 0);
  ASSERT_TRUE(PumpUntil([&] { return answers.size() == 1; }));
  EXPECT_FALSE(answers[0].text);
  EXPECT_FALSE(answers[0].param);
}

TEST_F(ControllerTest, AFailedResponseKeepsTheRequestParameters) {
  client->sendText("login", "{\"user\":\"ann\"}", Recorder());
  auto result = std::make_shared<TObject>();
  result->putString("why", "banned");
  Respond(NextRequest().parameters->getInt("$gi"), 3, result);
  ASSERT_TRUE(PumpUntil([&] { return answers.size() == 1; }));
  // With a non-zero result the request text survives and the server's $p is dropped: "banned"
  // appears nowhere and param stays null. A success does the opposite and clears the request text
  // even when no $p came.
  EXPECT_EQ(answers[0].code, 3);
  EXPECT_EQ(answers[0].text, "{\"user\":\"ann\"}");
  EXPECT_FALSE(answers[0].param);
}

// Six responses arrive and one answer is expected. Only the fifth carries the id of a pending
// request; matching it removes the request, so the identical sixth finds nothing. Unmatched ids
// neither reach a callback nor close the connection.
TEST_F(ControllerTest, ResponsesThatMatchNoPendingRequestAreIgnored) {
  client->sendText("first", "{}", Recorder());
  const int32_t gid = NextRequest().parameters->getInt("$gi");
  client->sendText("quiet", "{}", nullptr);
  NextRequest();
  Respond(std::nullopt, 0);  // no id
  Respond(0, 0);             // id 0
  Respond(-4, 0);            // negative
  Respond(gid + 100, 0);     // not pending
  Respond(gid, 0);           // the real one
  Respond(gid, 0);           // a repeat: the request is gone
  ASSERT_TRUE(PumpUntil([&] { return !answers.empty(); }));
  PumpFor(std::chrono::milliseconds(50));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].command, "first");
  EXPECT_TRUE(client->isConnected());
}

TEST_F(ControllerTest, ServerEventsReachTheListenersAsMessages) {
  auto p = std::make_shared<TObject>();
  p->putString("from", "bob");
  auto withParams = std::make_shared<TObject>();
  withParams->putString("$c", "chat");
  withParams->putTObject("$p", p);
  auto bare = std::make_shared<TObject>();
  bare->putString("$c", "tick");
  server.sendPacket(MakePacket(SystemController::ACTION_EVENT_CMD, withParams));
  server.sendPacket(MakePacket(SystemController::ACTION_EVENT_CMD, bare));
  ASSERT_TRUE(PumpUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events[0]->command, "chat");
  EXPECT_EQ(events[0]->textParam, "{\"from\":\"bob\"}");
  EXPECT_EQ(*events[0]->param->getString("from"), "bob");
  EXPECT_EQ(events[1]->command, "tick");
  EXPECT_FALSE(events[1]->textParam);
  EXPECT_TRUE(log.contains(LoggerLevel::DEBUG, "Event [TCP->chat] data:{\"from\":\"bob\"}"));
  EXPECT_TRUE(log.contains(LoggerLevel::DEBUG, "Event [TCP->tick] data:null"));
}

TEST_F(ControllerTest, ServerPacketsTheControllerCannotReadAreSkipped) {
  // Types are checked strictly: a short does not pass for the int in $gi, nor a long for the int
  // in $r, nor an int for the text in $c.
  auto shortGid = std::make_shared<TObject>();
  shortGid->putShort("$gi", 1);
  auto longResult = std::make_shared<TObject>();
  longResult->putLong("$r", 0);
  auto commandNotText = std::make_shared<TObject>();
  commandNotText->putInt("$c", 5);
  const Packet bad[] = {
      MakePacket(SystemController::ACTION_REQUST_CMD),  // no "p"
      MakePacket(SystemController::ACTION_EVENT_CMD),
      MakePacket(SystemController::ACTION_VALIDATE),
      MakePacket(9, std::make_shared<TObject>()),  // unknown action
      MakePacket(SystemController::ACTION_REQUST_CMD, shortGid),
      MakePacket(SystemController::ACTION_REQUST_CMD, longResult),
      MakePacket(SystemController::ACTION_EVENT_CMD, commandNotText),
  };
  for (const Packet& p : bad) server.sendPacket(p);
  // A valid event sent last. Packets are handled in the order they arrive, so once it is seen all
  // seven bad ones have been dealt with and the error count is final.
  auto ok = std::make_shared<TObject>();
  ok->putString("$c", "still-here");
  server.sendPacket(MakePacket(SystemController::ACTION_EVENT_CMD, ok));
  ASSERT_TRUE(PumpUntil([&] { return !events.empty(); }));
  EXPECT_EQ(events[0]->command, "still-here");
  EXPECT_EQ(log.count(LoggerLevel::ERROR, "Error handling data "), 7);
  EXPECT_TRUE(client->isConnected());
}

TEST_F(ControllerTest, EventsBeforeTheConnectAreDropped) {
  ScriptedServer second;
  auto late = NimbraClient::create(second.address(), "game");
  std::vector<std::string> seen;
  late->addEventListener(NetClientEvent::OnEvent, [&](const Event& e) {
    seen.push_back((*e.getParameterAs<std::shared_ptr<Message>>("msg"))->command);
  });
  NetManager::UseValidateHandshake = true;  // the connect waits for the answer
  late->connect();
  ASSERT_TRUE(second.accept());
  ASSERT_TRUE(second.readPacket());  // validate
  auto early = std::make_shared<TObject>();
  early->putString("$c", "early");
  second.sendPacket(MakePacket(SystemController::ACTION_EVENT_CMD, early));
  // Gives the early event time to be handled while the connect is still waiting. Without this
  // pause it could be read together with the validate answer below.
  PumpFor(std::chrono::milliseconds(50));
  auto accept = std::make_shared<TObject>();
  accept->putInt("$r", 0);
  accept->putInt("$pc", 100);
  second.sendPacket(MakePacket(SystemController::ACTION_VALIDATE, accept));
  auto after = std::make_shared<TObject>();
  after->putString("$c", "after");
  second.sendPacket(MakePacket(SystemController::ACTION_EVENT_CMD, after));
  ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<std::string>{"after"});
}

TEST_F(ControllerTest, PongsFeedTheAveragePingTime) {
  // This pong pairs with the ping read in SetUp; a pong with no ping outstanding is an error. 1000
  // is the value before the first pong, and with the real clock only an upper bound can be
  // checked.
  server.sendPacket(MakePacket(SystemController::ACTION_PINGPONG));
  ASSERT_TRUE(PumpUntil([&] { return client->getAveragePingTime() != 1000; }));
  EXPECT_LT(client->getAveragePingTime(), 1000);
}

// The manual clock of the lag monitor tests.
std::atomic<int64_t> g_now{0};
// Counts ticks, of which 10,000 make a millisecond. It is never set back between tests; the
// monitor works with differences, so the starting value does not matter.
int64_t ManualNow() { return g_now.load(); }

class LagMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTickSource(&ManualNow); }
  void TearDown() override { SetTickSource(nullptr); }
  static void RoundTrip(LagMonitor& monitor, int64_t ms) {
    monitor.sendPing();
    g_now += ms * 10'000;
    monitor.fnPingPong();
  }
};

TEST_F(LagMonitorTest, AveragesTheLatestRoundTrips) {
  LagMonitor monitor(nullptr, 5, 10);
  EXPECT_EQ(monitor.getAveragePingTime(), 1000);
  for (int64_t ms : {40, 60, 80}) RoundTrip(monitor, ms);
  EXPECT_EQ(monitor.getAveragePingTime(), 60);

  LagMonitor window(nullptr, 5, 10);
  RoundTrip(window, 1000);  // leaves the window after ten more
  for (int i = 0; i < 10; ++i) RoundTrip(window, 10);
  // With a window of 10, the tenth short trip pushes the 1000 out. If it stayed, the mean would be
  // (1000 + 10 * 10) / 11 = 100.
  EXPECT_EQ(window.getAveragePingTime(), 10);
}

TEST_F(LagMonitorTest, RoundTripsAreTruncatedToMillisecondsAndPairedOldestFirst) {
  LagMonitor monitor(nullptr, 5, 10);
  monitor.sendPing();
  g_now += 5'000;  // 0.5 ms
  monitor.sendPing();
  g_now += 14'000;  // the first ping is 1.9 ms old, the second 1.4 ms
  // 19,000 ticks have passed since the first ping, 1.9 ms, which counts as 1; rounding would give
  // 2. The second ping's 14,000 ticks also give 1.
  monitor.fnPingPong();
  EXPECT_EQ(monitor.getAveragePingTime(), 1);
  monitor.fnPingPong();
  EXPECT_EQ(monitor.getAveragePingTime(), 1);
  EXPECT_THROW(monitor.fnPingPong(), common::InvalidOperationException);
}

TEST_F(LagMonitorTest, IntervalsOfOneSecondOrLessPingEverySecond) {
  for (auto [interval, period] : {std::pair{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {5, 5}}) {
    EXPECT_EQ(LagMonitor(nullptr, interval, 10).period(), period) << interval;
  }
}

TEST_F(LagMonitorTest, StartPingsAtOnceAndStopEndsTheTimer) {
  LagMonitor monitor(nullptr, 5, 10);
  EXPECT_FALSE(monitor.isRunning());
  monitor.start();
  EXPECT_TRUE(monitor.isRunning());
  monitor.start();  // already running: no second ping
  // 70,000 ticks are 7 ms. The one ping comes from the first start; had the second start sent
  // another, the second fnPingPong would find it and not throw. The 5-second timer is far too slow
  // to add one during the test.
  g_now += 70'000;
  monitor.fnPingPong();
  EXPECT_EQ(monitor.getAveragePingTime(), 7);
  EXPECT_THROW(monitor.fnPingPong(), common::InvalidOperationException);
  monitor.stop();
  EXPECT_FALSE(monitor.isRunning());
}

}  // namespace
}  // namespace nimbra::client
