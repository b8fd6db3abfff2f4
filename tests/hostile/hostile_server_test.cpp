// The network client against a hostile game server on loopback: garbage
// frames, deep and huge typed documents, bad and oversized zlib, negative
// lengths and lengths past the frame limit, pongs nobody asked for, answers
// to requests never made and events before the connect. The client must
// skip what it cannot read and go on with the next frame, end the
// connection with ExceptionOnReceive where the framing cannot resynchronise
// or a frame would exceed the limit, and never hold more than that.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "net/byte_array.h"
#include "net/io_handler.h"
#include "net/message.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/system_controller.h"
#include "net/t_array.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "tests/hostile/hostile_support.h"
#include "tests/support/net_test_support.h"
#include "tests/support/process_state.h"

namespace nimbra::client {
namespace {

using testing::MakePacket;
using testing::PumpFor;
using testing::PumpUntil;
using testing::ScriptedServer;

void PutInt(common::Bytes& out, int32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void PutShort(common::Bytes& out, int16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Append(common::Bytes& out, const common::Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}
void PutKey(common::Bytes& out, const std::string& key) {
  PutShort(out, static_cast<int16_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
}

// A frame around `payload` as sent, with its true length.
common::Bytes Frame(const common::Bytes& payload, uint8_t flag = 0x00) {
  common::Bytes out{flag};
  PutInt(out, static_cast<int32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

common::Bytes Compressed(common::Bytes bytes) {
  ByteArray b(std::move(bytes));
  b.compress();
  return b.bytes();
}

// The start of a packet document {"a": action, "p": ...} whose "p" value
// follows (the caller appends it): the object header with two entries.
common::Bytes PacketHead(uint8_t action) {
  common::Bytes out{0x0B};
  PutShort(out, 2);
  PutKey(out, "a");
  out.push_back(0x02);
  out.push_back(action);
  PutKey(out, "p");
  return out;
}

constexpr size_t kPacketHeadSize = 11;

// An event packet document; its parameters start at kPacketHeadSize.
common::Bytes EventPayload(const std::string& command, std::shared_ptr<ITObject> params = nullptr) {
  auto p = std::make_shared<TObject>();
  p->putUtfString(SystemController::REQUEST_CMD, command);
  if (params) p->putTObject(SystemController::REQUEST_PARM, params);
  common::Bytes out = PacketHead(SystemController::ACTION_EVENT_CMD);
  Append(out, TDataSerializer::me().object2Binary(*p).bytes());
  return out;
}

// An event document whose parameters nest `depth` objects (or arrays) deep.
common::Bytes DeepEvent(int depth, bool arrays) {
  common::Bytes out = PacketHead(SystemController::ACTION_EVENT_CMD);
  out.push_back(0x0B);
  PutShort(out, 2);
  PutKey(out, SystemController::REQUEST_CMD);
  out.push_back(0x08);
  PutKey(out, "deep");
  PutKey(out, SystemController::REQUEST_PARM);
  for (int i = 0; i < depth; ++i) {
    out.push_back(arrays ? 0x0A : 0x0B);
    PutShort(out, 1);
    if (!arrays) PutKey(out, "k");
  }
  out.push_back(0x00);  // the innermost value: NULL
  return out;
}

// An event whose parameters hold one byte array of `n` bytes.
common::Bytes BigEvent(const std::string& command, size_t n) {
  auto params = std::make_shared<TObject>();
  params->putByteArray("blob", common::Bytes(n, 0x5A));
  return EventPayload(command, params);
}

// What the bomb below may cost the process: the inflated document itself
// (up to the 64 MiB inflation bound) and the decode budget of its frame.
constexpr size_t kBombMemoryBudget = 150'000'000;

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ResetProcessState();
    Connect(false);
  }
  void TearDown() override { test_support::ResetProcessState(); }

  void Connect(bool handshake) {
    NetManager::UseValidateHandshake = handshake;
    client = NimbraClient::create(server.address(), "game");
    client->addEventListener(NetClientEvent::OnEvent, [this](const Event& e) {
      const std::shared_ptr<Message> msg = *e.getParameterAs<std::shared_ptr<Message>>("msg");
      events.push_back(msg->command);
      if (msg->param) {
        std::optional<common::Bytes> blob;
        try {
          blob = msg->param->getByteArray("blob");
        } catch (const std::exception&) {
        }
        if (blob) blob_sizes.push_back(blob->size());
      }
    });
    client->addEventListener(NetClientEvent::Connect, [this](const Event& e) {
      codes.push_back(*e.getParameterAs<SocketCode>("code"));
    });
    client->connect();
    ASSERT_TRUE(server.accept());
    if (handshake) return;
    ASSERT_TRUE(PumpUntil([&] { return client->isConnected(); }));
    ASSERT_TRUE(server.readPacket());  // the first ping
  }

  // Sends an event named `name` and waits until it arrives: the client has
  // read through everything sent before it and still listens.
  bool ReadsOnTo(const std::string& name) {
    server.sendRaw(Frame(EventPayload(name)));
    return PumpUntil([&] { return !events.empty() && events.back() == name; },
                     std::chrono::seconds(60));
  }

  testing::LogCapture log;
  ScriptedServer server;
  std::shared_ptr<NimbraClient> client;
  std::vector<std::string> events;
  std::vector<size_t> blob_sizes;
  std::vector<SocketCode> codes;
};

// Frames the client must skip, each on its own, with the connection kept.
TEST_F(HostileServerTest, UnreadableFramesAreSkippedAndTheStreamGoesOn) {
  const common::Bytes doc = EventPayload("never");
  common::Bytes cut_zlib = Compressed(doc);
  cut_zlib.resize(cut_zlib.size() / 2);
  common::Bytes bad_adler = Compressed(doc);
  bad_adler.back() ^= 0xFF;
  auto with_head = [](uint8_t action, common::Bytes rest) {
    common::Bytes out = PacketHead(action);
    Append(out, rest);
    return out;
  };
  common::Bytes many_entries{0x0B};
  PutShort(many_entries, 32767);
  common::Bytes negative_entries{0x0B};
  PutShort(negative_entries, -1);
  common::Bytes huge_blob = with_head(SystemController::ACTION_EVENT_CMD, {0x09});
  PutInt(huge_blob, 0x7FFFFFFF);
  common::Bytes negative_blob = with_head(SystemController::ACTION_EVENT_CMD, {0x09});
  PutInt(negative_blob, -5);
  common::Bytes long_string =
      with_head(SystemController::ACTION_EVENT_CMD, {0x08, 0xFF, 0xFF, 'x'});
  common::Bytes no_action{0x0B};
  PutShort(no_action, 0);
  common::Bytes action_as_int{0x0B};
  PutShort(action_as_int, 1);
  PutKey(action_as_int, "a");
  action_as_int.push_back(0x04);
  PutInt(action_as_int, 2);

  struct Case {
    const char* name;
    common::Bytes frame;
  } cases[] = {
      {"zero length", Frame({})},
      {"flagged compressed, not zlib", Frame(common::Bytes(64, 0xAB), 0x01)},
      {"any non-zero flag means compressed", Frame(doc, 0x05)},
      {"zlib cut short", Frame(cut_zlib, 0x01)},
      {"zlib with a wrong checksum", Frame(bad_adler, 0x01)},
      {"zlib of bytes that are no document", Frame(Compressed(common::Bytes(300, 0x01)), 0x01)},
      {"an array where the object belongs", Frame({0x0A, 0x00, 0x00})},
      {"32767 entries announced, none there", Frame(many_entries)},
      {"negative entry count", Frame(negative_entries)},
      {"byte array of 2 GiB announced", Frame(huge_blob)},
      {"byte array of negative size", Frame(negative_blob)},
      {"string longer than its frame", Frame(long_string)},
      {"unknown type code", Frame(with_head(SystemController::ACTION_EVENT_CMD, {0x0C}))},
      {"no action id", Frame(no_action)},
      {"action id of the wrong type", Frame(action_as_int)},
      {"unknown action", Frame(with_head(9, {0x0B, 0x00, 0x00}))},
      {"objects nested past any sane depth", Frame(DeepEvent(100000, false))},
      {"arrays nested past any sane depth", Frame(DeepEvent(100000, true))},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.sendRaw(c.frame);
    ASSERT_TRUE(ReadsOnTo("after-" + std::to_string(n++)));
  }
  PumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Connect});
  EXPECT_TRUE(client->isConnected());
  for (const std::string& e : events) EXPECT_EQ(e.rfind("after-", 0), 0u) << e;
  EXPECT_GE(log.count(LoggerLevel::ERROR, "Error handling data "),
            static_cast<int>(std::size(cases)));
}

// What a well-behaved client simply ignores: pongs without pings, answers to
// requests it never made, a second handshake answer.
TEST_F(HostileServerTest, UnaskedPongsAndAnswersChangeNothing) {
  for (int i = 0; i < 50; ++i) server.sendPacket(MakePacket(SystemController::ACTION_PINGPONG));
  for (int32_t gid : {1, 2, 7, -1, 0, 0x7FFFFFFF}) {
    auto answer = std::make_shared<TObject>();
    answer->putInt(SystemController::REQUEST_GID, gid);
    answer->putInt(SystemController::REQUEST_RESULT, 0);
    server.sendPacket(MakePacket(SystemController::ACTION_REQUST_CMD, answer));
  }
  ASSERT_TRUE(ReadsOnTo("still-here"));
  const int32_t ping = client->getAveragePingTime();
  EXPECT_GE(ping, 0);
  EXPECT_LE(ping, 1000);
  // A request made now is still answered by its own id.
  std::vector<int32_t> results;
  client->sendText("real", "{}", [&](MessageResponse& r) { results.push_back(r.returnCode); });
  std::optional<Packet> request;
  while ((request = server.readPacket()) &&
         request->actionID != SystemController::ACTION_REQUST_CMD) {
  }
  ASSERT_TRUE(request);
  auto answer = std::make_shared<TObject>();
  answer->putInt(SystemController::REQUEST_GID,
                 request->parameters->getInt(SystemController::REQUEST_GID));
  answer->putInt(SystemController::REQUEST_RESULT, 3);
  server.sendPacket(MakePacket(SystemController::ACTION_REQUST_CMD, answer));
  ASSERT_TRUE(PumpUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<int32_t>{3});
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Connect});
}

// Lengths that leave the reader no way to find the next frame.
TEST(HostileLengthTest, NegativeLengthsEndTheConnectionWithExceptionOnReceive) {
  for (int32_t length : {-1, -2, static_cast<int32_t>(0x80000000), -65536}) {
    SCOPED_TRACE(length);
    test_support::ResetProcessState();
    testing::LogCapture log;
    ScriptedServer server;
    std::vector<SocketCode> codes;
    auto client = NimbraClient::create(server.address(), "game");
    client->addEventListener(NetClientEvent::Connect, [&](const Event& e) {
      codes.push_back(*e.getParameterAs<SocketCode>("code"));
    });
    client->connect();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(PumpUntil([&] { return !codes.empty(); }));
    common::Bytes frame = Frame(EventPayload("fine"));
    common::Bytes bad{0x00};
    PutInt(bad, length);
    frame.insert(frame.end(), bad.begin(), bad.end());
    server.sendRaw(frame);
    ASSERT_TRUE(PumpUntil([&] { return codes.size() >= 2; }));
    PumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(codes,
              (std::vector<SocketCode>{SocketCode::Connect, SocketCode::ExceptionOnReceive}));
    EXPECT_TRUE(server.peerClosed());
  }
  test_support::ResetProcessState();
}

// A frame that announces 2^31-1 bytes ends the connection on its length
// alone, however much follows: the reader takes in none of it.
TEST_F(HostileServerTest, AFrameLongerThanTheLimitEndsTheConnection) {
  hostile_test::PeakMemoryGrowth memory;
  common::Bytes head{0x00};
  PutInt(head, 0x7FFFFFFF);
  server.sendRaw(head);
  // 100 MB behind it; once the client has gone each send fails at once.
  const common::Bytes piece(1 << 20, 0x11);
  for (int i = 0; i < 100; ++i) server.sendRaw(piece);
  ASSERT_TRUE(PumpUntil([&] { return codes.size() >= 2; }));
  EXPECT_EQ(codes, (std::vector<SocketCode>{SocketCode::Connect, SocketCode::ExceptionOnReceive}));
  EXPECT_TRUE(server.peerClosed());
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "exceeds the limit of 16777216 bytes"));
  EXPECT_LT(memory.bytes(), hostile_test::kMemoryBudget);
}

// The big frames are made before the client connects, and the client's
// silence limit is set past any run's length: a connected client gives up
// on a server it has not heard for ReadTimeOut seconds (its socket's receive
// time-out and the limit on time between messages), and in a sanitizer
// build making a 64 MiB document, or the client reading one, takes seconds
// on a loaded machine. What these tests check does not depend on how long
// either takes.
class HostileServerBigFrameTest : public HostileServerTest {
 protected:
  void SetUp() override {
    test_support::ResetProcessState();
    plain = Frame(BigEvent("big-plain", 8 << 20));
    zlib = Frame(Compressed(BigEvent("big-zlib", 8 << 20)), 0x01);
    bomb = Frame(Compressed(BigEvent("bomb", ByteArray::MAX_INFLATED_LENGTH + 1)), 0x01);
    NetManager::ReadTimeOut = 3600;
    Connect(false);
  }
  common::Bytes plain, zlib, bomb;
};

// Big documents that are real are read; a compressed frame that would
// inflate past the payload bound is skipped like any unreadable frame.
TEST_F(HostileServerBigFrameTest, HugeDocumentsAreReadAndInflationIsBounded) {
  server.sendRaw(plain);
  ASSERT_TRUE(ReadsOnTo("after-plain"));
  server.sendRaw(zlib);
  ASSERT_TRUE(ReadsOnTo("after-zlib"));
  server.sendRaw(bomb);
  ASSERT_TRUE(ReadsOnTo("after-bomb"));
  EXPECT_EQ(events, (std::vector<std::string>{"big-plain", "after-plain", "big-zlib", "after-zlib",
                                              "after-bomb"}));
  EXPECT_EQ(blob_sizes, (std::vector<size_t>{8 << 20, 8 << 20}));
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "Error handling data "));
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Connect});
}

// A 69 KB compressed frame that inflates to 61 million NULL values: the
// decode stops at the frame's budget, the connection ends as for any frame
// the client cannot take, and the process never holds the values. A real
// compressed event of the same size is still read.
TEST_F(HostileServerTest, AFrameThatDecodesToMillionsOfValuesEndsTheConnection) {
  const common::Bytes bomb = testing::NullBombFrame(1862);
  EXPECT_LT(bomb.size(), 70'000u);
  auto many = std::make_shared<TObject>();
  auto list = std::make_shared<TArray>();
  for (int i = 0; i < 30000; ++i) list->addInt(i);
  many->putTArray("list", list);
  server.sendRaw(Frame(Compressed(EventPayload("many", many)), 0x01));
  ASSERT_TRUE(ReadsOnTo("after-many"));
  hostile_test::PeakMemoryGrowth memory;
  server.sendRaw(bomb);
  ASSERT_TRUE(PumpUntil([&] { return codes.size() >= 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(codes, (std::vector<SocketCode>{SocketCode::Connect, SocketCode::ExceptionOnReceive}));
  EXPECT_TRUE(server.peerClosed());
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "bytes of values"));
  EXPECT_EQ(events, (std::vector<std::string>{"many", "after-many"}));
  EXPECT_LT(memory.bytes(), kBombMemoryBudget);
}

// Tiny events sent back to back, far more than a frame takes: each poll (a
// frame) handles at most its share and the rest wait for the next polls;
// a listener that throws on every event stops none of them; the debug log
// shows a long event cut, with its size.
TEST_F(HostileServerTest, AFloodOfEventsIsTakenAFrameAtATime) {
  NetManager::MaxActionsPerFrame = 100;
  constexpr int kEvents = 5000;  // fewer than the queue takes
  const common::Bytes one = Frame(EventPayload("tiny"));
  common::Bytes flood;
  for (int i = 0; i < kEvents; ++i) Append(flood, one);
  client->addEventListener(NetClientEvent::OnEvent,
                           [](const Event&) { throw std::runtime_error("listener failed"); });
  server.sendRaw(flood);
  size_t most = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        static size_t seen = 0;
        most = std::max(most, events.size() - seen);
        seen = events.size();
        return events.size() >= static_cast<size_t>(kEvents);
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(events.size(), static_cast<size_t>(kEvents));
  EXPECT_LE(most, 100u);
  EXPECT_EQ(log.count(LoggerLevel::ERROR, "listener failed"), kEvents);
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Connect});

  auto big = std::make_shared<TObject>();
  big->putUtfString("text", std::string(60000, 'x'));
  server.sendRaw(Frame(EventPayload("long", big)));
  ASSERT_TRUE(ReadsOnTo("after-long"));
  bool cut = false;
  for (const auto& [level, line] : log.lines()) {
    if (line.find("Event [TCP->long]") == std::string::npos) continue;
    EXPECT_LT(line.size(), kDebugTextBytes + 100);
    cut = line.find("... (60011 bytes)") != std::string::npos;
  }
  EXPECT_TRUE(cut);
}

// A server that sends faster than the game takes its messages: past the
// queue's bound the connection ends as for a frame the client cannot take,
// and what waited is still handled.
TEST_F(HostileServerTest, AQueueOverItsBoundEndsTheConnection) {
  NetManager::MaxQueuedActions = 1000;
  const common::Bytes one = Frame(EventPayload("tiny"));
  common::Bytes flood;
  for (int i = 0; i < 5000; ++i) Append(flood, one);
  server.sendRaw(flood);  // nothing is polled meanwhile
  EXPECT_TRUE(server.peerClosed());
  ASSERT_TRUE(PumpUntil([&] { return codes.size() >= 2; }));
  EXPECT_EQ(codes, (std::vector<SocketCode>{SocketCode::Connect, SocketCode::ExceptionOnReceive}));
  EXPECT_EQ(events.size(), 1000u);
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "come faster than the game takes them"));
}

// Events, pongs and answers that come before the handshake is answered never
// reach the game, and the handshake still completes.
TEST(HostileHandshakeTest, EventsBeforeTheConnectAreDropped) {
  test_support::ResetProcessState();
  testing::LogCapture log;
  ScriptedServer server;
  NetManager::UseValidateHandshake = true;
  auto client = NimbraClient::create(server.address(), "game");
  std::vector<std::string> events;
  client->addEventListener(NetClientEvent::OnEvent, [&](const Event& e) {
    events.push_back((*e.getParameterAs<std::shared_ptr<Message>>("msg"))->command);
  });
  client->connect();
  ASSERT_TRUE(server.accept());
  for (int i = 0; i < 20; ++i) server.sendRaw(Frame(EventPayload("early")));
  for (int i = 0; i < 5; ++i) server.sendPacket(MakePacket(SystemController::ACTION_PINGPONG));
  auto stray = std::make_shared<TObject>();
  stray->putInt(SystemController::REQUEST_GID, 1);
  stray->putInt(SystemController::REQUEST_RESULT, 0);
  server.sendPacket(MakePacket(SystemController::ACTION_REQUST_CMD, stray));
  auto accept = std::make_shared<TObject>();
  accept->putInt(SystemController::REQUEST_RESULT, 0);
  accept->putInt(SystemController::CONNECT_PROT_COMPRESSION, 100);
  server.sendPacket(MakePacket(SystemController::ACTION_VALIDATE, accept));
  server.sendRaw(Frame(EventPayload("after")));
  ASSERT_TRUE(PumpUntil([&] { return !events.empty(); }));
  PumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ(events, std::vector<std::string>{"after"});
  test_support::ResetProcessState();
}

// A storm of random frames, each with a true length: noise, documents with
// bytes flipped behind the action id, truncated and bogus zlib, deep
// nesting, real events and pongs. Bounded by count, reproducible by seed.
TEST_F(HostileServerTest, RandomFramesNeverBreakTheClient) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto noise = [&](size_t n) {
      common::Bytes b(n);
      for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
      return b;
    };
    const common::Bytes event = EventPayload("noise", [] {
      auto p = std::make_shared<TObject>();
      p->putUtfString("text", "hello");
      p->putInt("n", 7);
      p->putDouble("d", 1.5);
      auto list = std::make_shared<TArray>();
      list->addString("x");
      list->addLong(9);
      p->putTArray("list", list);
      return p;
    }());
    const common::Bytes pong =
        IOHandler::encodeFrame(MakePacket(SystemController::ACTION_PINGPONG), 1 << 20);
    common::Bytes stream;
    for (int i = 0; i < 1500; ++i) {
      switch (below(7)) {
        case 0:
          Append(stream, Frame(noise(below(512)), static_cast<uint8_t>(below(3))));
          break;
        case 1: {
          common::Bytes d = event;
          for (uint32_t k = 1 + below(4); k > 0; --k) {
            d[kPacketHeadSize + below(static_cast<uint32_t>(d.size() - kPacketHeadSize))] =
                static_cast<uint8_t>(rng());
          }
          Append(stream, Frame(d));
          break;
        }
        case 2: {
          common::Bytes z = Compressed(event);
          z.resize(below(static_cast<uint32_t>(z.size())));
          Append(stream, Frame(z, 0x01));
          break;
        }
        case 3:
          Append(stream, Frame(noise(below(256)), 0x01));
          break;
        case 4:
          Append(stream, Frame(DeepEvent(static_cast<int>(400 + below(800)), below(2) == 0)));
          break;
        case 5:
          Append(stream, Frame(event));
          break;
        default:
          Append(stream, pong);
          break;
      }
    }
    // Sent in uneven pieces so frames straddle reads.
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min<size_t>(stream.size() - at, 1 + below(4096));
      server.sendRaw(std::span<const uint8_t>(stream).subspan(at, n));
      at += n;
    }
    ASSERT_TRUE(ReadsOnTo("storm-over-" + std::to_string(seed)));
  }
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Connect});
  EXPECT_TRUE(client->isConnected());
}

}  // namespace
}  // namespace nimbra::client
