// The client facade and the registry: ids, lookups, kills, settings and
// what a listener may do to its own client.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "net/action_queue.h"
#include "net/net_clock.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/nimbra_runtime.h"
#include "tests/support/net_test_support.h"

namespace nimbra::client {
namespace {

using testing::PumpFor;
using testing::PumpUntil;
using testing::ScriptedServer;

// The registry and its settings are process-wide, so each test of this fixture starts and ends
// with a reset. The capture member outlives TearDown, so lines logged while leftover clients are
// killed still go to it.
class ClientRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetNetworkState(); }
  void TearDown() override { testing::ResetNetworkState(); }
  testing::LogCapture log;
};

TEST_F(ClientRegistryTest, ClientsGetConsecutiveIdsAndCanBeLookedUp) {
  auto first = NimbraClient::create("127.0.0.1:1", "game");
  auto second = NimbraClient::create("127.0.0.1:1", "game");
  EXPECT_EQ(second->getId(), first->getId() + 1);
  EXPECT_EQ(NetManager::getNetClient(second->getId()), second);
  EXPECT_EQ(NetManager::getNetClient(first->getId()), first);
  EXPECT_EQ(NetManager::getNetClient(second->getId() + 7), nullptr);
  EXPECT_EQ(first->getGameId(), "game");
  EXPECT_EQ(NetManager::clients(), (std::vector<std::shared_ptr<NimbraClient>>{first, second}));
}

TEST_F(ClientRegistryTest, KillConnectionDropsTheClientAtOnce) {
  auto client = NimbraClient::create("127.0.0.1:1", "game");
  int connects = 0;
  client->addEventListener(NetClientEvent::Connect, [&](const Event&) { ++connects; });
  NetManager::killConnection(client->getId() + 50);  // unknown: nothing
  EXPECT_EQ(NetManager::clients().size(), 1u);
  // A kill through the registry takes effect without a poll: no processEvents runs between it and
  // the checks below. The client was never connected, and its Connect listener stays silent.
  NetManager::killConnection(client->getId());
  EXPECT_TRUE(client->isKilled());
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(NetManager::getNetClient(client->getId()), nullptr);
  EXPECT_TRUE(NetManager::clients().empty());
  EXPECT_EQ(connects, 0);
}

TEST_F(ClientRegistryTest, AKilledClientLeavesAtTheNextPoll) {
  ScriptedServer server;
  auto client = NimbraClient::create(server.address(), "game");
  auto other = NimbraClient::create("127.0.0.1:1", "game");
  client->connect();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(PumpUntil([&] { return client->isConnected(); }));
  // Called on the client itself, the kill leaves the registry entry in place; the next
  // processEvents takes it out. The list therefore still has 2 entries here and 1 after the poll.
  client->killConnection();
  EXPECT_EQ(NetManager::clients().size(), 2u);
  NetManager::processEvents();
  EXPECT_EQ(NetManager::clients(), std::vector<std::shared_ptr<NimbraClient>>{other});
  EXPECT_TRUE(server.peerClosed());
}

TEST_F(ClientRegistryTest, AConnectListenerMayKillItsOwnClient) {
  int32_t port;
  {
    ScriptedServer gone;
    // The server is destroyed at the end of this block, so its listening socket is closed and the
    // connect below finds nobody there.
    port = gone.port();
  }
  auto client = NimbraClient::create("127.0.0.1:" + std::to_string(port), "game");
  const int32_t id = client->getId();
  std::vector<int> codes;
  // The listener captures the id and owns no reference to the client. A shared pointer held here
  // would keep the client alive through its own listener and spoil the check.
  client->addEventListener(NetClientEvent::Connect, [&, id](const Event& e) {
    codes.push_back(static_cast<int>(*e.getParameterAs<SocketCode>("code")));
    NetManager::killConnection(id);
  });
  client->connect();
  client.reset();  // the registry holds the only reference now
  ASSERT_TRUE(PumpUntil([&] { return !codes.empty(); }));
  // Keeps polling after the first event so that a second one would show up in codes, which must
  // hold exactly one entry.
  PumpFor(std::chrono::milliseconds(30));
  EXPECT_EQ(codes, std::vector<int>{3});
  EXPECT_TRUE(NetManager::clients().empty());
}

TEST_F(ClientRegistryTest, TimeoutTimeSetsTheConnectAndReadTimeOuts) {
  NetManager::setTIMEOUT_TIME(20);
  EXPECT_EQ(NetManager::ConnectTimeOut.load(), 20);
  EXPECT_EQ(NetManager::ReadTimeOut.load(), 20);
  // Still the 5 that ResetNetworkState sets: the setter writes the connect and read limits only.
  EXPECT_EQ(NetManager::WriteTimeOut.load(), 5);
  EXPECT_EQ(NetManager::getTIMEOUT_TIME(), 20);
  NetManager::setVERSION(12);
  EXPECT_EQ(NetManager::Version.load(), 12);
  NetManager::setdebug_print(false);
  EXPECT_FALSE(NetManager::DebugPrint.load());
  EXPECT_FALSE(NetManager::getdebug_print());
}

// The product is clamped to the int32 range, and negative seconds give 0. 2,147,483 s is
// 2,147,483,000 ms, which still fits under 2,147,483,647; one second more would be 2,147,484,000,
// so the result stays at INT32_MAX.
TEST(TimeOutSettingTest, MillisecondsNeverOverflow) {
  const struct {
    int32_t seconds;
    int32_t milliseconds;
  } cases[] = {
      {10, 10'000},
      {2'147'483, 2'147'483'000},
      {2'147'484, INT32_MAX},  // the first whole second past the int32 range
      {INT32_MAX, INT32_MAX},
      {0, 0},
      {-3, 0},
      {INT32_MIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(SecondsToMilliseconds(c.seconds), c.milliseconds);
  }
}

TEST_F(ClientRegistryTest, DebugPrintLogsEachRequest) {
  auto tcp = NimbraClient::create("127.0.0.1:1", "game");
  auto web = NimbraClient::create("http://127.0.0.1:1/", "game", ConnectionProtocol::Web);
  tcp->sendText("login", "{}", nullptr);
  auto msg = std::make_shared<Message>();
  msg->command = "bare";
  web->send(msg);
  tcp->send(nullptr);  // ignored
  // The setting takes effect from the next send on. Lines already logged stay in the capture, so
  // the checks can wait until the end.
  NetManager::DebugPrint = false;
  tcp->sendText("silent", "{}", nullptr);
  EXPECT_TRUE(log.contains(LoggerLevel::DEBUG, "Requst [TCP->login] ->param:{}"));
  EXPECT_TRUE(log.contains(LoggerLevel::DEBUG, "Requst [WEB->bare] ->param:null"));
  EXPECT_FALSE(log.contains(LoggerLevel::DEBUG, "silent"));
}

TEST_F(ClientRegistryTest, AnHttpClientCountsAsConnectedAndNeverReportsAConnect) {
  auto web = NimbraClient::create("http://127.0.0.1:1/", "game", ConnectionProtocol::Web);
  int connects = 0;
  web->addEventListener(NetClientEvent::Connect, [&](const Event&) { ++connects; });
  EXPECT_TRUE(web->isConnected());
  EXPECT_EQ(web->getProtocol(), ConnectionProtocol::Web);
  EXPECT_EQ(web->getAveragePingTime(), 300);
  web->connect();
  PumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(web->isConnected());
  web->setSession("s-1");
  EXPECT_EQ(web->getSession(), "s-1");
}

TEST(ActionQueueTest, RunsInOrderAndKeepsWhatAFailingActionLeftForTheNextDrain) {
  ActionQueue queue;
  std::vector<int> ran;
  queue.enqueue([&] { ran.push_back(1); });
  queue.enqueue([&] {
    ran.push_back(2);
    queue.enqueue([&] { ran.push_back(5); });  // queued while draining: same call
  });
  // The throw ends the first drain after 1 and 2. The failed action is already off the queue, or
  // the second drain would throw again; 3, 4 and then 5 remain, because 5 was appended behind them
  // while action 2 ran.
  queue.enqueue([&] { throw std::runtime_error("listener failed"); });
  queue.enqueue([&] { ran.push_back(3); });
  queue.enqueue([&] { ran.push_back(4); });
  EXPECT_THROW(queue.drain(), std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
  queue.drain();
  EXPECT_EQ(ran.size(), 5u);
}

// The manual network clock of the time-bounded drains.
std::atomic<int64_t> g_drainNow{0};
int64_t DrainNow() { return g_drainNow.load(); }

// A drain also stops once an action ends at or past its deadline on the
// network clock, whatever its count limit (at least one action runs); and
// a client's poll gives its messages MaxMillisecondsPerFrame: slow
// listeners leave the rest of a burst to the next polls, in order.
TEST(ActionQueueTest, DrainsStopAtTheirDeadline) {
  g_drainNow = 1'000'000;
  SetTickSource(&DrainNow);
  struct Restore {
    ~Restore() {
      SetTickSource(nullptr);
      NetManager::MaxMillisecondsPerFrame = NetManager::DEFAULT_MAX_MILLISECONDS_PER_FRAME;
    }
  } restore;
  ActionQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 10; ++i) {
    queue.enqueue([&ran, i] {
      ran.push_back(i);
      g_drainNow += 40'000;  // 4 ms
    });
  }
  // 10 ms: the third action ends at 12 ms.
  EXPECT_EQ(queue.drain(100, nullptr, g_drainNow + 100'000), 3u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // Already past it: one action still runs.
  EXPECT_EQ(queue.drain(100, nullptr, g_drainNow - 1), 1u);
  EXPECT_EQ(queue.drain(100, nullptr), 6u);
  EXPECT_EQ(ran.size(), 10u);

  NetManager::MaxMillisecondsPerFrame = 10;
  EXPECT_EQ(NetManager::frameDeadline(5), 5 + 100'000);
  NetManager::MaxMillisecondsPerFrame = 0;
  EXPECT_EQ(NetManager::frameDeadline(5), INT64_MAX);
}

// A drain runs at most its limit, the rest waiting in order for the next;
// with an error handler a throwing action is handed to it and the drain
// goes on; a bounded enqueue refuses past the count or the weight.
TEST(ActionQueueTest, DrainsAreBoundedAndErrorsDoNotStopThem) {
  ActionQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 10; ++i) {
    queue.enqueue([&ran, i] {
      ran.push_back(i);
      if (i % 2 == 0) throw std::runtime_error("odd one out");
    });
  }
  std::vector<std::string> errors;
  auto onError = [&](const std::exception& e) { errors.push_back(e.what()); };
  EXPECT_EQ(queue.drain(4, onError), 4u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(queue.size(), 6u);
  EXPECT_EQ(queue.drain(100, onError), 6u);
  EXPECT_EQ(ran.size(), 10u);
  EXPECT_EQ(errors.size(), 5u);
  EXPECT_EQ(queue.drain(100, onError), 0u);

  EXPECT_TRUE(queue.enqueueWithin([] {}, 10, 2, 25));
  EXPECT_TRUE(queue.enqueueWithin([] {}, 10, 2, 25));
  EXPECT_FALSE(queue.enqueueWithin([] {}, 1, 2, 1000));  // two are waiting
  EXPECT_EQ(queue.weight(), 20u);
  EXPECT_EQ(queue.drain(1), 1u);
  EXPECT_EQ(queue.weight(), 10u);
  EXPECT_FALSE(queue.enqueueWithin([] {}, 16, 5, 25));  // 26 bytes
  EXPECT_TRUE(queue.enqueueWithin([] {}, 15, 5, 25));
  queue.drain();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.weight(), 0u);
}

}  // namespace
}  // namespace nimbra::client
