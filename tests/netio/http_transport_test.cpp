// The HTTP transport against a real HTTP server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/byte_array.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "tests/support/net_test_support.h"

namespace nimbra::client {
namespace {

using testing::PumpFor;
using testing::PumpUntil;

// Undoes EncodeBody in reverse order: uncompress first, then parse. A body that cannot be read
// raises an exception, which the server handler catches.
std::shared_ptr<ITObject> DecodeBody(const std::string& body) {
  ByteArray bytes(common::Bytes(body.begin(), body.end()));
  bytes.uncompress();
  return TDataSerializer::me().binary2Object(bytes);
}

// The string is built from a pair of iterators, so zero bytes in the compressed data do not cut it
// short.
std::string EncodeBody(const ITObject& doc) {
  ByteArray bytes = TDataSerializer::me().object2Binary(doc);
  bytes.compress();
  return std::string(bytes.bytes().begin(), bytes.bytes().end());
}

// Builds a server reply with the result code in $r. With a null p the $p key is left out
// altogether, which is how a reply without parameters is made.
std::string Answer(int32_t result, std::shared_ptr<ITObject> p) {
  TObject doc;
  doc.putInt("$r", result);
  if (p) doc.putTObject("$p", p);
  return EncodeBody(doc);
}

// One request as the server received it. It is filled on a server thread and read by the test
// thread, so the stored list is used under seenLock.
struct Seen {
  std::string path;
  std::string contentType;
  bool hasExpect = false;
  std::string connection;
  // Stays null if the body could not be decoded, so tests check it before use.
  std::shared_ptr<ITObject> body;
};

// Holds what a callback was given, copied out so that it can be checked after the callback has
// returned.
struct Outcome {
  int32_t code;
  std::optional<std::string> text;
  std::shared_ptr<ITObject> param;
};

// Runs a real server on its own thread while the test thread pumps the client. Tests choose the
// server's behaviour by replacing handle, and can hold replies back with the gate.
class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetNetworkState();
    server.Post(R"(/api/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen;
      seen.path = req.path;
      seen.contentType = req.get_header_value("Content-Type");
      seen.hasExpect = req.has_header("Expect");
      seen.connection = req.get_header_value("Connection");
      try {
        seen.body = DecodeBody(req.body);
      } catch (const std::exception&) {
      }
      {
        // The lock covers only the push. handle runs after it is released, because it may block at
        // the gate, and a lock held there would stall other requests and tests reading the list.
        std::lock_guard<std::mutex> lock(seenLock);
        requests.push_back(seen);
      }
      handle(req.matches[1], seen, res);
    });
    // The system picks a free port, and binding before the listener thread starts means the number
    // is known here.
    port = server.bind_to_any_port("127.0.0.1");
    listener = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The prefix ends in a slash because the command is appended to it directly.
    client = NimbraClient::create("http://127.0.0.1:" + std::to_string(port) + "/api/", "game",
                                  ConnectionProtocol::Web);
  }
  void TearDown() override {
    {
      // Handlers may still be waiting at the gate, so it opens before the server is stopped;
      // otherwise the stop and the join could wait for them without end.
      std::lock_guard<std::mutex> lock(gateLock);
      gateOpen = true;
    }
    gate.notify_all();
    testing::ResetNetworkState();
    client.reset();
    // Stopping makes the listener's call return, and only then can join finish. The thread must be
    // joined before its destructor runs.
    server.stop();
    listener.join();
  }

  // What the server does with a command; echoes by default.
  std::function<void(const std::string&, const Seen&, httplib::Response&)> handle =
      [](const std::string&, const Seen& seen, httplib::Response& res) {
        // Sends the request's own $p back with result 0, or no parameters if the body was not
        // decoded.
        res.set_content(Answer(0, seen.body ? seen.body->getTObject("$p") : nullptr),
                        "application/octet-stream");
      };

  // outcomes has no lock, so this relies on callbacks running on the thread that pumps, the same
  // one that reads the list.
  ResponseCallback Recorder() {
    return [this](MessageResponse& r) {
      outcomes.push_back({r.returnCode, r.messageData->textParam, r.messageData->param});
    };
  }
  // Holds handlers until the test opens the gate.
  void WaitAtGate() {
    std::unique_lock<std::mutex> lock(gateLock);
    // The condition is checked before waiting, so a handler that arrives after the gate has opened
    // passes straight through.
    gate.wait(lock, [&] { return gateOpen; });
  }

  testing::LogCapture log;
  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::shared_ptr<NimbraClient> client;
  // Guards requests.
  std::mutex seenLock;
  std::vector<Seen> requests;
  std::vector<Outcome> outcomes;
  // Guards gateOpen; the flag is changed under it so that a handler about to wait cannot miss the
  // change.
  std::mutex gateLock;
  std::condition_variable gate;
  bool gateOpen = false;
};

TEST_F(HttpTransportTest, PostsTheCompressedEnvelopeToPrefixPlusCommand) {
  client->sendText("login", "{\"user\":\"ann\",\"n\":3}", Recorder());
  // ASSERT rather than EXPECT, since outcomes[0] below would be out of range if no answer came.
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 1; }));
  std::lock_guard<std::mutex> lock(seenLock);
  ASSERT_EQ(requests.size(), 1u);
  const Seen& seen = requests[0];
  EXPECT_EQ(seen.path, "/api/login");
  EXPECT_EQ(seen.contentType, "application/octet-stream");
  EXPECT_FALSE(seen.hasExpect);
  EXPECT_EQ(seen.connection, "close");
  ASSERT_TRUE(seen.body);
  // getKeys lists keys in the order they were put, so this also fixes the order of the fields in
  // the envelope.
  EXPECT_EQ(seen.body->getKeys(), (std::vector<std::string>{"$s", "$v", "$p"}));
  // The session is empty until setSession is called, but the key is still sent.
  EXPECT_EQ(*seen.body->getString("$s"), "");
  EXPECT_EQ(seen.body->getInt("$v"), 10);
  auto p = seen.body->getTObject("$p");
  EXPECT_EQ(*p->getString("user"), "ann");
  EXPECT_EQ(p->getInt("n"), 3);
  EXPECT_EQ(outcomes[0].code, 0);
  EXPECT_EQ(outcomes[0].text, p->toJson());  // the server echoed the parameters
  EXPECT_TRUE(log.contains(LoggerLevel::DEBUG, "Response [Weblogin] ->result:0 param:"));
}

TEST_F(HttpTransportTest, SessionAndVersionTravelWithEveryRequest) {
  client->setSession("tok-9");
  // The client already exists at this point, so the version has to be read when a request is made,
  // not when the client is created.
  NetManager::Version = 12;
  client->sendText("a", "{}", Recorder());
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 1; }));
  std::lock_guard<std::mutex> lock(seenLock);
  EXPECT_EQ(*requests[0].body->getString("$s"), "tok-9");
  EXPECT_EQ(requests[0].body->getInt("$v"), 12);
}

TEST_F(HttpTransportTest, TextThatIsNotAJsonObjectSendsEmptyParameters) {
  // Covers empty text, valid JSON that is an array, and text that is not JSON. None is refused;
  // each still goes out with $p present and empty.
  for (const char* text : {"", "[1]", "nope"}) client->sendText("x", text, Recorder());
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 3; }));
  std::lock_guard<std::mutex> lock(seenLock);
  for (const Seen& seen : requests) {
    ASSERT_TRUE(seen.body);
    auto p = seen.body->getTObject("$p");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 0);
  }
}

// Result 5 comes from a reply that was read successfully, so the caller gets the reply's
// parameters and not the {"room":1} it sent. Only transport failures keep the request's own.
TEST_F(HttpTransportTest, AServerResultReplacesTheParametersEvenWhenNonZero) {
  handle = [](const std::string&, const Seen&, httplib::Response& res) {
    auto p = std::make_shared<TObject>();
    p->putString("why", "full");
    res.set_content(Answer(5, p), "application/octet-stream");
  };
  client->sendText("join", "{\"room\":1}", Recorder());
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 1; }));
  EXPECT_EQ(outcomes[0].code, 5);
  EXPECT_EQ(outcomes[0].text, "{\"why\":\"full\"}");
  EXPECT_EQ(*outcomes[0].param->getString("why"), "full");
}

TEST_F(HttpTransportTest, ASuccessWithoutParametersReportsNone) {
  handle = [](const std::string&, const Seen&, httplib::Response& res) {
    res.set_content(Answer(0, nullptr), "application/octet-stream");
  };
  client->sendText("x", "{\"a\":1}", Recorder());
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 1; }));
  EXPECT_EQ(outcomes[0].code, 0);
  // The request's {"a":1} must not show up here as though the server had sent it.
  EXPECT_FALSE(outcomes[0].text);
  EXPECT_FALSE(outcomes[0].param);
}

TEST_F(HttpTransportTest, FailuresBecome101AndKeepTheRequestParameters) {
  // Each command fails at a different stage: the HTTP status, the uncompressing, the parsing, and
  // a successful status with an empty body.
  handle = [](const std::string& cmd, const Seen&, httplib::Response& res) {
    if (cmd == "status") {
      res.status = 500;
      res.set_content("oops", "text/plain");
    } else if (cmd == "notzlib") {
      res.set_content("plainly not zlib", "application/octet-stream");
    } else if (cmd == "notdoc") {
      ByteArray bytes(common::Bytes{0x0A, 0x00, 0x00});
      // Compressed so that it gets through the uncompress step and fails only when parsed as a
      // document.
      bytes.compress();
      res.set_content(std::string(bytes.bytes().begin(), bytes.bytes().end()),
                      "application/octet-stream");
    } else {
      res.set_content("", "application/octet-stream");
    }
  };
  for (const char* cmd : {"status", "notzlib", "notdoc", "empty"}) {
    client->sendText(cmd, "{\"keep\":true}", Recorder());
  }
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 4; }));
  // The four answers may arrive in a different order from the sends, so the checks are the same
  // for each and the log is searched by command.
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.code, 101);
    EXPECT_EQ(o.text, "{\"keep\":true}");
  }
  for (const char* cmd : {"[status] ", "[notzlib] ", "[notdoc] ", "[empty] "}) {
    EXPECT_TRUE(log.contains(LoggerLevel::ERROR, cmd)) << cmd;
  }
}

TEST_F(HttpTransportTest, AnUnreachableServerIs101) {
  int closedPort;
  {
    // The port is noted while this server holds it and used after the server has been destroyed,
    // so the connection has nobody to answer it.
    testing::ScriptedServer gone;
    closedPort = gone.port();
  }
  auto lost = NimbraClient::create("http://127.0.0.1:" + std::to_string(closedPort) + "/", "g",
                                   ConnectionProtocol::Web);
  lost->sendText("x", "{}", Recorder());
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 1; }));
  EXPECT_EQ(outcomes[0].code, 101);
}

TEST_F(HttpTransportTest, ASlowServerIs102WithTheTimeOutLogged) {
  // The time-out also covers waiting for the reply: this server accepts the connection and then
  // holds its answer.
  NetManager::ConnectTimeOut = 1;
  handle = [this](const std::string&, const Seen&, httplib::Response& res) {
    WaitAtGate();
    res.set_content(Answer(0, nullptr), "application/octet-stream");
  };
  client->sendText("slow", "{}", Recorder());
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 1; }));
  // A time-out has its own code, apart from the 101 given when the server cannot be reached.
  EXPECT_EQ(outcomes[0].code, 102);
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "[slow] "));
}

TEST_F(HttpTransportTest, ClearResponseDropsTheAnswersInFlight) {
  // Atomic because handlers raise it on server threads while the test thread polls it.
  std::atomic<int> arrived{0};
  handle = [this, &arrived](const std::string& cmd, const Seen&, httplib::Response& res) {
    if (cmd == "held") {
      ++arrived;
      WaitAtGate();
    }
    res.set_content(Answer(0, nullptr), "application/octet-stream");
  };
  client->sendText("held", "{}", Recorder());
  client->sendText("held", "{}", Recorder());
  // Both requests must have reached the server before the clear, or the test would cover unsent
  // requests instead of answers in flight.
  ASSERT_TRUE(PumpUntil([&] { return arrived.load() == 2; }));
  client->clearResponse();
  {
    std::lock_guard<std::mutex> lock(gateLock);
    gateOpen = true;
  }
  gate.notify_all();
  // Shows that the clear applies only to earlier requests and leaves the client usable.
  client->sendText("after", "{}", Recorder());
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 1; }));
  // Pumps a little longer, so that a held answer arriving late would still be counted by the check
  // below.
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(HttpTransportTest, DestroyingAClientDoesNotWaitForItsRequests) {
  // Raised so that the held request is not ended by its own time-out, which could hide a wait in
  // the destructor.
  NetManager::ConnectTimeOut = 60;
  std::atomic<bool> arrived{false};
  handle = [this, &arrived](const std::string&, const Seen&, httplib::Response& res) {
    arrived = true;
    WaitAtGate();
    res.set_content(Answer(0, nullptr), "application/octet-stream");
  };
  client->sendText("held", "{}", Recorder());
  ASSERT_TRUE(PumpUntil([&] { return arrived.load(); }));
  // Done on another thread only so that a wait for the request shows as a
  // failure here rather than as a hang.
  auto destroyed = std::async(std::launch::async, [this] {
    NetManager::killAllConnection();
    client.reset();
  });
  // The gate is still closed here, so the reset can only finish by leaving the request behind. The
  // future's destructor also waits for its task, so after a failure the test ends only once the
  // reset has returned.
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(HttpTransportTest, MessagesGivenUpInFlightAreDroppedOnTheMainThread) {
  // A message may own what only the main thread may release (a script's
  // function); when nobody waits for its answer any more, the request
  // thread still must not drop the last reference.
  const struct {
    const char* name;
    std::function<void()> giveUp;
  } cases[] = {
      {"clearResponse", [this] { client->clearResponse(); }},
      {"client destroyed",
       [this] {
         NetManager::killAllConnection();
         client.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may have destroyed the client. In the present order the destroying case is last, so
    // this matters when cases are added or moved.
    if (!client) {
      client = NimbraClient::create("http://127.0.0.1:" + std::to_string(port) + "/api/", "game",
                                    ConnectionProtocol::Web);
    }
    {
      std::lock_guard<std::mutex> lock(gateLock);
      // Closes the gate again, as the previous case left it open.
      gateOpen = false;
    }
    std::atomic<bool> arrived{false};
    handle = [this, &arrived](const std::string&, const Seen&, httplib::Response& res) {
      arrived = true;
      WaitAtGate();
      res.set_content(Answer(0, nullptr), "application/octet-stream");
    };
    auto drops = std::make_shared<testing::DropRecord>();
    {
      // The inner scope ends the test's own reference to the message, so the last one is held on
      // the client's side.
      auto msg = std::make_shared<Message>();
      msg->useText = true;
      msg->command = "held";
      msg->textParam = "{}";
      msg->callback = [](MessageResponse&) {};
      // Travels with the message and records the thread on which it is destroyed.
      msg->data = testing::DropWitness(drops);
      client->send(msg);
    }
    ASSERT_TRUE(PumpUntil([&] { return arrived.load(); }));
    c.giveUp();
    {
      std::lock_guard<std::mutex> lock(gateLock);
      gateOpen = true;
    }
    gate.notify_all();
    // Pumping is needed for the drop to happen on this thread, even in the case where the client
    // is already gone.
    ASSERT_TRUE(PumpUntil([&] { return drops->count() == 1; }));
    EXPECT_EQ(drops->threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
  }
}

TEST_F(HttpTransportTest, AtMostFiveRequestsRunAtOnceAgainstOneServer) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  handle = [&](const std::string&, const Seen&, httplib::Response& res) {
    const int now = ++running;
    int seen = most.load();
    // Raises most to now unless another handler has stored a higher count. With now at 4 and most
    // at 3 it stores 4; if someone stores 5 first, the failed exchange loads 5 into seen and the
    // loop ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps each request open long enough for others to overlap with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Lowered before the reply is set, so the request that follows this one is not counted
    // together with it.
    --running;
    res.set_content(Answer(0, nullptr), "application/octet-stream");
  };
  // Nine is more than the limit of five, so some requests have to wait for a place.
  for (int i = 0; i < 9; ++i) client->sendText("busy", "{}", Recorder());
  ASSERT_TRUE(PumpUntil([&] { return outcomes.size() == 9; }));
  for (const Outcome& o : outcomes) EXPECT_EQ(o.code, 0);
  EXPECT_LE(most.load(), 5);
  // Rules out meeting the limit by simply sending one request at a time.
  EXPECT_GE(most.load(), 2);
}

}  // namespace
}  // namespace nimbra::client
