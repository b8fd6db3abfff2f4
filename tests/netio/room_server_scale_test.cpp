// The room server under the conditions of many players: a member that stops
// reading, frames over the payload limit, the service's rooms used from many
// threads at once, the command line, and the load tool run against the real
// server program; and against strangers: connections that never log in, a
// frame that decodes to millions of values, unfinished frames that together
// hold too much, more connections than descriptors, oversized HTTP bodies.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "net/byte_array.h"
#include "net/io_handler.h"
#include "net/system_controller.h"
#include "net/t_array.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "tests/support/child_process.h"
#include "tests/support/net_test_support.h"
#include "tests/support/temp_dir.h"
#include "tools/server/room_service.h"
#include "tools/server/tcp_room_server.h"

namespace nimbra::client {
namespace {

using Clock = std::chrono::steady_clock;

// Member and room names: "m<i>", "r<i>". Built by appending, which GCC's
// -O3 flow analysis follows without a false buffer-overflow warning.
std::string Numbered(char prefix, int n) {
  std::string name(1, prefix);
  name += std::to_string(n);
  return name;
}
std::string Member(int i) { return Numbered('m', i); }
std::string Room(int r) { return Numbered('r', r); }

// A program of this build whose standard error goes to a file in `dir`.
class Program : public e2e::ChildProcess {
 public:
  Program(std::vector<std::string> argv, const std::filesystem::path& log)
      : e2e::ChildProcess(std::move(argv), log), logPath(log) {}
  std::string log() const {
    std::ifstream in(logPath);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::filesystem::path logPath;
};

struct Server {
  // `launcher`: a program that runs the server (prlimit and its options).
  Server(std::vector<std::string> options, const std::filesystem::path& log,
         std::vector<std::string> launcher = {})
      : process(
            [&] {
              std::vector<std::string> argv = std::move(launcher);
              argv.push_back(ROOMSHELL_SERVER_PATH);
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
            }(),
            log) {
    std::optional<std::string> line = process.ReadLine();
    if (!line) throw std::runtime_error("the server printed no port");
    port = std::stoi(*line);
  }
  Program process;
  int port = 0;
};

// Waits for `done`, a guard against a hang rather than a timing check.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One protocol connection on a plain socket, read only when pumped.
class RawMember : public IPacketHandler {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer before it
  // connects, so what the member leaves unread fills up at once.
  explicit RawMember(int port, int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawMember() override { ::close(fd); }

  void sendBytes(const common::Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed: the test sees it on reading
      at += static_cast<size_t>(n);
    }
  }
  void request(const std::string& command, const char* key, const std::string& value) {
    auto p = std::make_shared<TObject>();
    p->putString(key, value);
    auto params = std::make_shared<TObject>();
    params->putString(SystemController::REQUEST_CMD, command);
    params->putTObject(SystemController::REQUEST_PARM, p);
    params->putInt(SystemController::REQUEST_GID, ++gid);
    Packet packet;
    packet.actionID = SystemController::ACTION_REQUST_CMD;
    packet.parameters = params;
    sendBytes(IOHandler::encodeFrame(packet, 1 << 30));
  }
  // Reads what has arrived; false once the server has closed.
  bool pump() {
    for (;;) {
      uint8_t chunk[16384];
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n > 0) {
        reader.onDataRead(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  bool closedByServer() { return !pump(); }

  void handlePacket(Packet& packet) override {
    if (!packet.parameters) {
      ++pongs;
      return;
    }
    const ITObject& p = *packet.parameters;
    if (packet.actionID == SystemController::ACTION_REQUST_CMD) {
      ++answers;
      if (p.getInt(SystemController::REQUEST_RESULT) != 0) ++errors;
      return;
    }
    if (packet.actionID != SystemController::ACTION_EVENT_CMD) return;
    const std::string command = p.getString(SystemController::REQUEST_CMD).value_or("");
    std::shared_ptr<ITObject> data = p.getTObject(SystemController::REQUEST_PARM);
    const std::string user = data ? data->getString("user").value_or("") : "";
    if (command == "chat") ++chats;
    if (command == "member_left") left.push_back(user);
  }

  int fd = -1;
  int32_t gid = 0;
  int answers = 0, errors = 0, chats = 0, pongs = 0;
  std::vector<std::string> left;
  IOHandler reader{nullptr, this};
};

TEST(RoomServerScaleTest, AMemberThatStopsReadingIsDroppedAloneWhileTheOthersKeepReceiving) {
  engine_test::TempDir dir;
  // Nothing compressed, so every chat line costs the silent member its
  // full size; a small queue so it overflows within a few rounds.
  Server server({"--compression", "1073741824", "--queue-bytes", "65536", "--threads", "2"},
                dir.path() / "server.log");
  RawMember silent(server.port, 4096);
  silent.request("login", "user", "silent");
  silent.request("join_room", "room", "hall");
  ASSERT_TRUE(WaitFor([&] { return silent.pump() && silent.answers == 2; }));

  constexpr int kOthers = 49;
  std::vector<std::unique_ptr<RawMember>> others;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(std::make_unique<RawMember>(server.port));
    others.back()->request("login", "user", Member(i));
    others.back()->request("join_room", "room", "hall");
  }
  auto pumpAll = [&] {
    for (auto& m : others) EXPECT_TRUE(m->pump());
  };
  ASSERT_TRUE(WaitFor([&] {
    pumpAll();
    return std::all_of(others.begin(), others.end(), [](auto& m) { return m->answers == 2; });
  }));

  // Rounds of one line from each of the others, every line read by all of
  // them before the next round, until the server has let the silent member
  // go; it never reads a byte.
  const std::string line(1000, 'c');
  bool dropped = false;
  for (int round = 1; round <= 200 && !dropped; ++round) {
    for (auto& m : others) m->request("chat", "text", line);
    const int expected = kOthers * round;
    ASSERT_TRUE(WaitFor([&] {
      pumpAll();
      return std::all_of(others.begin(), others.end(),
                         [&](auto& m) { return m->chats >= expected; });
    })) << "round "
        << round << ": the others' lines stopped coming";
    dropped = std::all_of(others.begin(), others.end(), [](auto& m) { return !m->left.empty(); });
  }
  ASSERT_TRUE(dropped) << "the silent member was never dropped";
  for (auto& m : others) {
    EXPECT_EQ(m->left, std::vector<std::string>{"silent"});
    EXPECT_EQ(m->errors, 0);
  }
  EXPECT_TRUE(silent.closedByServer() || WaitFor([&] { return silent.closedByServer(); }));
  const std::string log = server.process.log();
  EXPECT_NE(log.find("dropping tcp:1:"), std::string::npos) << log;
  EXPECT_NE(log.find("it stopped reading"), std::string::npos) << log;
  EXPECT_EQ(log.find("dropping tcp:2"), std::string::npos) << log;
  // It ends cleanly with the room still full.
  server.process.Signal(SIGTERM);
  EXPECT_EQ(server.process.Wait(), 0) << server.process.log();
}

// The drop rule at its boundary: the arriving event counts with what is
// already waiting, a queue filled exactly to the limit is kept, and an
// empty queue takes any one event.
TEST(RoomServerScaleTest, AnEventThatWouldTakeTheQueuePastTheLimitDropsTheMember) {
  struct Case {
    size_t queued, arriving;
    bool drops;
  };
  constexpr size_t kLimit = 65536;
  const Case cases[] = {
      {kLimit - 100, 100, false},  // exactly at the limit
      {kLimit - 100, 101, true},   // one byte past it
      {kLimit - 100, 4000, true},  // the queue itself is still under it
      {1, kLimit - 1, false},
      {1, kLimit, true},
      {kLimit, 1, true},
      {0, 10 * kLimit, false},  // nothing waiting: a large event still goes out
      {0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queued << " queued, " << c.arriving << " arriving");
    EXPECT_EQ(room_server::EventOverflowsQueue(c.queued, c.arriving, kLimit), c.drops);
  }
}

common::Bytes Header(uint8_t flag, uint32_t length) {
  return {flag, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

TEST(RoomServerScaleTest, AFrameOverThePayloadLimitEndsOnlyItsOwnConnection) {
  engine_test::TempDir dir;
  Server server({"--max-frame-bytes", "4096"}, dir.path() / "server.log");
  RawMember bystander(server.port);
  bystander.request("echo", "k", "before");
  ASSERT_TRUE(WaitFor([&] { return bystander.pump() && bystander.answers == 1; }));

  // A payload of exactly the limit is read (it does not decode, so it is
  // skipped) and the connection goes on: its ping is answered.
  {
    RawMember atLimit(server.port);
    common::Bytes frame = Header(0x00, 4096);
    frame.resize(frame.size() + 4096, 0x7F);
    atLimit.sendBytes(frame);
    atLimit.sendBytes(IOHandler::encodeFrame(Packet{}, 100));
    EXPECT_TRUE(WaitFor([&] { return atLimit.pump() && atLimit.pongs == 1; }));
  }

  struct Case {
    uint32_t announced;
    const char* logged;
  };
  for (const Case& c :
       {Case{4097, "closing tcp:3: Frame of 4097 bytes exceeds the limit of 4096 bytes"},
        Case{0x7FFFFFFF, "Frame of 2147483647 bytes exceeds the limit of 4096"},
        Case{0x80000000u, "Invalid packet length: -2147483648"}}) {
    RawMember hostile(server.port);
    common::Bytes bytes = Header(0x00, c.announced);
    bytes.resize(bytes.size() + 1000, 0x55);  // some of the payload it announced
    hostile.sendBytes(bytes);
    EXPECT_TRUE(WaitFor([&] { return hostile.closedByServer(); })) << c.announced;
    EXPECT_TRUE(WaitFor([&] { return server.process.log().find(c.logged) != std::string::npos; }))
        << server.process.log();
  }

  bystander.request("echo", "k", "after");
  EXPECT_TRUE(WaitFor([&] { return bystander.pump() && bystander.answers == 2; }));
  EXPECT_EQ(bystander.errors, 0);
}

TEST(RoomServerScaleTest, TheCommandLineNamesWhatItRefuses) {
  engine_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;  // on standard error, or on standard output for --help
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "roomshell-server: unknown option --bogus\nusage:"},
      {{"--port", "70000"}, 2, "roomshell-server: bad value for --port: \"70000\""},
      {{"--port", "12x"}, 2, "bad value for --port: \"12x\""},
      {{"--threads"}, 2, "roomshell-server: --threads needs a value\n"},
      {{"--threads", "0"}, 2, "bad value for --threads: \"0\""},
      {{"--max-frame-bytes", "-1"}, 2, "bad value for --max-frame-bytes: \"-1\""},
      {{"--queue-bytes", "0"}, 2, "bad value for --queue-bytes: \"0\""},
      {{"--voice-dir", ""}, 2, "bad value for --voice-dir"},
      {{"--help"}, 0, "usage: roomshell-server"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{ROOMSHELL_SERVER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Program program(argv, dir.path() / "server.log");
    const std::string out = program.ReadRest();
    EXPECT_EQ(program.Wait(), c.status) << c.args[0];
    const std::string where = c.status == 0 ? out : program.log();
    EXPECT_NE(where.find(c.said), std::string::npos) << c.args[0] << ": " << where;
    if (c.status == 0) {
      EXPECT_TRUE(program.log().empty()) << program.log();
    } else {
      EXPECT_TRUE(out.empty()) << out;
    }
  }
}

// ---- the service from many threads ------------------------------------------

TEST(RoomServerScaleTest, RoomsTakeJoinsChatsAndLeavesFromManyThreadsAtOnce) {
  room_server::RoomService service;
  constexpr int kThreads = 6, kPerThread = 12, kRooms = 4, kLines = 20;
  constexpr int kMembers = kThreads * kPerThread;
  std::vector<std::atomic<int>> chats(kMembers);
  std::vector<std::atomic<int>> joinsSeen(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    service.addMember(Member(i), [&, i](const room_server::RoomEvent& e) {
      if (e.command() == "chat") ++chats[static_cast<size_t>(i)];
      if (e.command() == "member_joined") ++joinsSeen[static_cast<size_t>(i)];
      // Every member that gets the event shares its one encoding.
      EXPECT_EQ(e.frame(100).get(), e.frame(100).get());
    });
  }
  auto with = [](const char* key, const std::string& value) {
    auto p = std::make_shared<TObject>();
    p->putString(key, value);
    return std::shared_ptr<ITObject>(p);
  };
  auto room = [](int i) { return Room(i % kRooms); };
  auto onThreads = [&](const std::function<void(int member)>& work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kPerThread; ++k) work(t * kPerThread + k);
      });
    }
    for (auto& thread : threads) thread.join();
  };

  onThreads([&](int i) {
    const std::string id = Member(i);
    EXPECT_EQ(service.handle(id, "login", with("user", id)).result, room_server::kOk);
    EXPECT_EQ(service.handle(id, "join_room", with("room", room(i))).result, room_server::kOk);
  });
  onThreads([&](int i) {
    for (int n = 0; n < kLines; ++n) {
      const room_server::Reply reply = service.handle(Member(i), "chat", with("text", "hi"));
      EXPECT_EQ(reply.params->getInt("delivered"), kMembers / kRooms);
    }
  });
  int joinEvents = 0;
  for (int i = 0; i < kMembers; ++i) {
    // Each room heard every line of each of its members, and every join
    // after one's own.
    EXPECT_EQ(chats[static_cast<size_t>(i)], kLines * kMembers / kRooms) << i;
    joinEvents += joinsSeen[static_cast<size_t>(i)];
  }
  EXPECT_EQ(joinEvents, kRooms * (kMembers / kRooms) * (kMembers / kRooms - 1) / 2);

  // Half move between rooms while the other half chat and the last of each
  // room leave and come back; the rooms end with everyone seated once.
  onThreads([&](int i) {
    const std::string id = Member(i);
    if (i % 2 == 0) {
      service.handle(id, "join_room", with("room", room(i + 1)));
      service.handle(id, "leave_room", nullptr);
      service.handle(id, "join_room", with("room", room(i)));
    } else {
      for (int n = 0; n < 3; ++n) service.handle(id, "chat", with("text", "busy"));
    }
  });
  for (int r = 0; r < kRooms; ++r) {
    const std::string probe = "probe" + std::to_string(r);
    service.handle(probe, "login", with("user", probe));
    const room_server::Reply reply = service.handle(probe, "join_room", with("room", Room(r)));
    EXPECT_EQ(reply.params->getTArray("members")->size(), kMembers / kRooms + 1) << r;
    service.removeMember(probe);
  }
  onThreads([&](int i) { service.removeMember(Member(i)); });
}

// ---- roomshell-net load ------------------------------------------------------

common::Json RunLoad(const std::filesystem::path& dir, std::vector<std::string> args, int& status) {
  std::vector<std::string> argv{ROOMSHELL_NET_PATH, "load"};
  argv.insert(argv.end(), args.begin(), args.end());
  Program load(argv, dir / "load.log");
  const std::string out = load.ReadRest(std::chrono::seconds(120));
  status = load.Wait();
  try {
    return common::Json::Parse(out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << out << "\n" << load.log();
    return common::Json::Object();
  }
}

TEST(RoomServerScaleTest, TheLoadToolJoinsEveryClientAndSeesEveryLineDelivered) {
  engine_test::TempDir dir;
  Server server({"--threads", "2"}, dir.path() / "server.log");
  int status = -1;
  const common::Json report =
      RunLoad(dir.path(),
              {"127.0.0.1:" + std::to_string(server.port), "--clients", "50", "--room-size", "5",
               "--chat-every", "0.5", "--duration", "3", "--ramp", "0.5", "--json"},
              status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(report.IsObject());
  EXPECT_EQ(report.At("connected").AsInt64(), 50);
  EXPECT_EQ(report.At("joined").AsInt64(), 50);
  EXPECT_EQ(report.At("failed").AsInt64(), 0);
  EXPECT_EQ(report.At("server_errors").AsInt64(), 0);
  // Every client chats several times; each line is expected by its room of
  // five, less those who had not joined yet when it was sent.
  const int64_t chats = report.At("chats").AsInt64();
  EXPECT_GE(chats, 50 * 4);
  EXPECT_LE(report.At("events_expected").AsInt64(), chats * 5);
  EXPECT_GT(report.At("events_expected").AsInt64(), chats * 4);
  EXPECT_EQ(report.At("events_delivered").AsInt64(), report.At("events_expected").AsInt64());
  EXPECT_EQ(report.At("event_ms").At("count").AsInt64(), report.At("events_delivered").AsInt64());
  EXPECT_EQ(report.At("join_ms").At("count").AsInt64(), 50);
  server.process.Signal(SIGTERM);
  EXPECT_EQ(server.process.Wait(), 0) << server.process.log();
}

TEST(RoomServerScaleTest, TheLoadToolReportsWhatFailsAndRunsAgainstTheEchoAnchor) {
  engine_test::TempDir dir;
  int status = -1;
  {
    // Refused handshakes: nobody joins, and the run says why.
    Server refusing({"--refuse-validate", "--threads", "1"}, dir.path() / "server.log");
    const common::Json report = RunLoad(dir.path(),
                                        {"127.0.0.1:" + std::to_string(refusing.port), "--clients",
                                         "5", "--duration", "0.2", "--json"},
                                        status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report.At("joined").AsInt64(), 0);
    EXPECT_EQ(report.At("failed").AsInt64(), 5);
    EXPECT_EQ(report.At("server_errors").AsInt64(), 5);
    EXPECT_EQ(report.At("failures").At("handshake refused").AsInt64(), 5);
  }
  Program echo({ROOMSHELL_NET_PATH, "echo-server", "--threads", "1"}, dir.path() / "echo.log");
  std::optional<std::string> port = echo.ReadLine();
  ASSERT_TRUE(port);
  const common::Json report = RunLoad(dir.path(),
                                      {"127.0.0.1:" + *port, "--clients", "10", "--chat-every",
                                       "0.2", "--duration", "1", "--echo", "--json"},
                                      status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report.At("joined").AsInt64(), 10);
  EXPECT_GT(report.At("chats").AsInt64(), 0);
  EXPECT_EQ(report.At("events_expected").AsInt64(), 0);
  EXPECT_EQ(report.At("request_ms").At("count").AsInt64(), 10 * 2 + report.At("chats").AsInt64());
}

// How much a server's peak may grow under the bomb. A sanitized build's
// allocator keeps freed blocks in quarantine and pads every block, so its
// peak grows by more for the same work; the plain build holds the real bound.
// ThreadSanitizer keeps shadow memory for every byte touched, several times
// the data itself.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kBombPeakGrowth = 1'500'000'000u;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kBombPeakGrowth = 300'000'000u;
#else
constexpr size_t kBombPeakGrowth = 150'000'000u;
#endif

// A "Vm...:" figure of another process, in bytes (0 when it cannot be read).
size_t ProcessStatusBytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// A stranger's connection that logs in and joins a room answers both: the
// server still serves players.
void ExpectAPlayerIsServed(int port) {
  RawMember player(port);
  player.request("login", "user", "player");
  player.request("join_room", "room", "hall");
  EXPECT_TRUE(WaitFor([&] { return player.pump() && player.answers == 2; }));
  EXPECT_EQ(player.errors, 0);
}

// A connection that does not log in within its time is closed, whatever it
// sends meanwhile; one that logged in stays.
TEST(RoomServerStrangersTest, AConnectionThatNeverLogsInIsClosed) {
  engine_test::TempDir dir;
  Server server({"--login-seconds", "1", "--threads", "2"}, dir.path() / "server.log");
  RawMember player(server.port);
  player.request("login", "user", "p");
  RawMember idle(server.port);
  RawMember pinging(server.port);
  pinging.sendBytes(IOHandler::encodeFrame(Packet{}, 100));
  RawMember refused(server.port);
  refused.request("login", "nobody", "x");  // no user: result 2, not logged in
  ASSERT_TRUE(WaitFor([&] { return player.pump() && player.answers == 1; }));
  EXPECT_TRUE(WaitFor([&] { return idle.closedByServer(); }));
  EXPECT_TRUE(WaitFor([&] { return pinging.closedByServer(); }));
  EXPECT_TRUE(WaitFor([&] { return refused.closedByServer(); }));
  EXPECT_EQ(pinging.pongs, 1);
  player.request("echo", "k", "v");
  EXPECT_TRUE(WaitFor([&] { return player.pump() && player.answers == 2; }));
  EXPECT_EQ(player.errors, 0);
  EXPECT_NE(server.process.log().find("closing tcp:2: no login within 1000 ms"), std::string::npos)
      << server.process.log();
}

// A 69 KB frame that decodes to 61 million NULL values ends its connection:
// sent before any login, at the first MiB it inflates to; sent by a player,
// at the decode budget. Either way the server's peak memory hardly moves.
// Unfinished frames that together hold more than the limit lose their
// largest holders until they are under it again.
TEST(RoomServerStrangersTest, HostileFramesCostTheServerBoundedMemory) {
  engine_test::TempDir dir;
  constexpr size_t kPending = 8'000'000;
  Server server({"--pending-bytes", std::to_string(kPending), "--threads", "2"},
                dir.path() / "server.log");
  ExpectAPlayerIsServed(server.port);
  const size_t peakBefore = ProcessStatusBytes(server.process.pid(), "VmHWM");
  {
    RawMember stranger(server.port);
    stranger.sendBytes(testing::NullBombFrame(1862));
    EXPECT_TRUE(WaitFor([&] { return stranger.closedByServer(); }));
    RawMember player(server.port);
    player.request("login", "user", "bomber");
    ASSERT_TRUE(WaitFor([&] { return player.pump() && player.answers == 1; }));
    player.sendBytes(testing::NullBombFrame(1862));
    EXPECT_TRUE(WaitFor([&] { return player.closedByServer(); }));
  }
  const size_t peakAfter = ProcessStatusBytes(server.process.pid(), "VmHWM");
  ASSERT_GT(peakBefore, 0u);
  EXPECT_LT(peakAfter - peakBefore, kBombPeakGrowth);
  EXPECT_NE(server.process.log().find("It inflates past 1048576 bytes"), std::string::npos)
      << server.process.log();
  EXPECT_NE(server.process.log().find("bytes of values"), std::string::npos)
      << server.process.log();

  // Six halves of 4 MiB frames: 12 MiB together, over the 8 MB limit.
  std::vector<std::unique_ptr<RawMember>> holders;
  const common::Bytes half(2 << 20, 0x11);
  for (int i = 0; i < 6; ++i) {
    holders.push_back(std::make_unique<RawMember>(server.port));
    holders.back()->sendBytes(Header(0x00, 4 << 20));
    holders.back()->sendBytes(half);
  }
  auto closed = [&] {
    int n = 0;
    for (auto& h : holders) n += h->closedByServer() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return closed() >= 2; }));
  ExpectAPlayerIsServed(server.port);
  EXPECT_LT(closed(), 6);
  EXPECT_NE(server.process.log().find("over the limit of 8000000"), std::string::npos)
      << server.process.log();
}

// Before its login a connection may only send frames that stay small once
// inflated and decoded: a larger one closes it at once, and costs the server
// no more than that. A frame that does not decode is skipped, as for
// players. A player's frames of the same kinds are read or skipped as
// before, and a player's frame over its own budget still closes its
// connection.
TEST(RoomServerStrangersTest, BeforeLoginAFrameMustStaySmallOnceInflated) {
  engine_test::TempDir dir;
  Server server({"--threads", "2"}, dir.path() / "server.log");
  // A request without an id (so unanswered) holding a 2 MiB byte array,
  // some 2 KB once compressed.
  auto blob = std::make_shared<TObject>();
  blob->putByteArray("blob", common::Bytes(2 << 20, 0x00));
  auto params = std::make_shared<TObject>();
  params->putString(SystemController::REQUEST_CMD, "echo");
  params->putTObject(SystemController::REQUEST_PARM, blob);
  Packet big;
  big.actionID = SystemController::ACTION_REQUST_CMD;
  big.parameters = params;
  common::Bytes notZlib = Header(0x01, 8);
  notZlib.insert(notZlib.end(), 8, 0x55);
  const struct {
    const char* name;
    common::Bytes frame;
    bool strangerKept;
    bool playerKept;
  } cases[] = {
      {"not zlib", notZlib, true, true},
      {"inflates to 2 MiB", IOHandler::encodeFrame(big, 0), false, true},
      {"16 KB of NULL values", testing::NullBombFrame(460), false, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.frame.size(), 20'000u);
    RawMember stranger(server.port);
    stranger.sendBytes(c.frame);
    stranger.sendBytes(IOHandler::encodeFrame(Packet{}, 100));
    if (c.strangerKept) {
      EXPECT_TRUE(WaitFor([&] { return stranger.pump() && stranger.pongs == 1; }));
    } else {
      EXPECT_TRUE(WaitFor([&] { return stranger.closedByServer(); }));
      EXPECT_EQ(stranger.pongs, 0);
    }
    RawMember player(server.port);
    player.request("login", "user", "player" + std::to_string(index++));
    ASSERT_TRUE(WaitFor([&] { return player.pump() && player.answers == 1; }));
    player.sendBytes(c.frame);
    player.request("echo", "k", "v");
    if (c.playerKept) {
      EXPECT_TRUE(WaitFor([&] { return player.pump() && player.answers == 2; }));
      EXPECT_EQ(player.errors, 0);
    } else {
      EXPECT_TRUE(WaitFor([&] { return player.closedByServer(); }));
    }
  }
  const std::string log = server.process.log();
  EXPECT_NE(log.find("It inflates past 1048576 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("bytes of values"), std::string::npos) << log;
  ExpectAPlayerIsServed(server.port);
}

// More strangers than the server has descriptors: the oldest of them is
// closed for each connection waiting to be accepted, so a player that comes
// meanwhile is served long before any login time-out; players that had
// logged in before stay, and are served throughout.
TEST(RoomServerStrangersTest, AtTheDescriptorLimitTheOldestStrangerMakesRoom) {
  engine_test::TempDir dir;
  Server server({"--login-seconds", "600", "--threads", "2"}, dir.path() / "server.log",
                {"/usr/bin/prlimit", "--nofile=48:48"});
  RawMember early(server.port);
  early.request("login", "user", "early");
  ASSERT_TRUE(WaitFor([&] { return early.pump() && early.answers == 1; }));
  std::vector<std::unique_ptr<RawMember>> strangers;
  for (int i = 0; i < 60; ++i) strangers.push_back(std::make_unique<RawMember>(server.port));
  auto closed = [&] {
    int n = 0;
    for (auto& s : strangers) n += s->closedByServer() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] {
    return server.process.log().find("the oldest connection that has not logged in") !=
           std::string::npos;
  })) << server.process.log();
  ExpectAPlayerIsServed(server.port);
  early.request("echo", "k", "v");
  EXPECT_TRUE(WaitFor([&] { return early.pump() && early.answers == 2; }));
  EXPECT_EQ(early.errors, 0);
  // The oldest went first: the newest are still open.
  EXPECT_GT(closed(), 0);
  EXPECT_FALSE(strangers.back()->closedByServer());
  EXPECT_TRUE(strangers.front()->closedByServer());
}

// More players than the server has descriptors: no stranger to close, so
// accepting stops with one log line, and goes on once players leave.
TEST(RoomServerStrangersTest, AtTheDescriptorLimitAcceptingWaitsAndSaysSoOnce) {
  engine_test::TempDir dir;
  Server server({"--threads", "2"}, dir.path() / "server.log",
                {"/usr/bin/prlimit", "--nofile=48:48"});
  // Players one after the other, each logged in before the next comes,
  // until the server says it has stopped accepting: the last one waits in
  // the backlog, and no connection the server holds is a stranger's.
  std::vector<std::unique_ptr<RawMember>> players;
  auto saysWaiting = [&] {
    return server.process.log().find("not accepting until a connection closes") !=
           std::string::npos;
  };
  bool full = false;
  for (int i = 0; i < 60 && !full; ++i) {
    players.push_back(std::make_unique<RawMember>(server.port));
    players.back()->request("login", "user", "crowd" + std::to_string(i));
    RawMember& last = *players.back();
    ASSERT_TRUE(WaitFor([&] { return (last.pump() && last.answers == 1) || saysWaiting(); }))
        << server.process.log();
    full = last.answers == 0;
  }
  ASSERT_TRUE(full) << server.process.log();
  EXPECT_EQ(server.process.log().find("the oldest connection that has not logged in"),
            std::string::npos);
  // The waiting one is accepted once another leaves, and logs in.
  std::unique_ptr<RawMember> waiting = std::move(players.back());
  players.pop_back();
  players.erase(players.begin());
  EXPECT_TRUE(WaitFor([&] { return waiting->pump() && waiting->answers == 1; }));
  players.clear();
  ExpectAPlayerIsServed(server.port);
  // Once each time it reaches the limit, not at every try: the players
  // waiting in the backlog may take it to the limit again.
  const std::string log = server.process.log();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const size_t stopped = count("not accepting until a connection closes");
  const size_t resumed = count("accepting connections again");
  EXPECT_GE(stopped, 1u) << log;
  EXPECT_TRUE(stopped == resumed || stopped == resumed + 1) << log;
  EXPECT_NE(log.find("accepting connections again"), std::string::npos) << log;
}

// The port of an "http://host:port/..." address.
int UrlPort(const std::string& url) {
  const size_t colon = url.find(':', url.find("//"));
  return std::stoi(url.substr(colon + 1));
}

// At the descriptor limit the players leave descriptors to the rest of the
// process: the voice service beside the room server still takes an upload,
// stores it and serves it back.
TEST(RoomServerStrangersTest, AtTheDescriptorLimitTheOtherServicesStillWork) {
  engine_test::TempDir dir;
  Server server({"--threads", "2", "--voice-dir", (dir.path() / "voice").string()},
                dir.path() / "server.log", {"/usr/bin/prlimit", "--nofile=48:48"});
  std::istringstream words(server.process.ReadLine().value_or(""));
  std::string word, upload;
  words >> word >> upload;
  ASSERT_EQ(word, "voice");
  auto saysWaiting = [&] {
    return server.process.log().find("not accepting until a connection closes") !=
           std::string::npos;
  };
  std::vector<std::unique_ptr<RawMember>> players;
  for (int i = 0; i < 60 && !saysWaiting(); ++i) {
    players.push_back(std::make_unique<RawMember>(server.port));
    players.back()->request("login", "user", "crowd" + std::to_string(i));
    RawMember& last = *players.back();
    ASSERT_TRUE(WaitFor([&] { return (last.pump() && last.answers == 1) || saysWaiting(); }))
        << server.process.log();
  }
  ASSERT_TRUE(saysWaiting()) << server.process.log();
  httplib::Client client("127.0.0.1", UrlPort(upload));
  // Guards against a hang: an unaccepted request waits in the backlog.
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  const httplib::Result up = client.Post(
      "/upload",
      httplib::MultipartFormDataItems{{"name", "m1", "", ""}, {"post", "body", "m1", ""}});
  ASSERT_TRUE(up) << server.process.log();
  EXPECT_EQ(up->status, 200) << server.process.log();
  const httplib::Result down = client.Get("/voice/m1");
  ASSERT_TRUE(down) << server.process.log();
  EXPECT_EQ(down->body, "body");
}

// Over HTTP a body longer than --max-frame-bytes is answered 413 and the
// server goes on serving.
TEST(RoomServerStrangersTest, AnHttpBodyOverTheFrameLimitIsAnswered413) {
  engine_test::TempDir dir;
  Server server({"--http", "--max-frame-bytes", "4096"}, dir.path() / "server.log");
  httplib::Client http("127.0.0.1", server.port);
  const httplib::Result big =
      http.Post("/login", std::string(1 << 20, 'x'), "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  ByteArray body = TDataSerializer::me().object2Binary(TObject());
  body.compress();
  const httplib::Result small = http.Post(
      "/login", std::string(body.bytes().begin(), body.bytes().end()), "application/octet-stream");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
}

// Slow clients that send part of a request head and stop hold a worker
// each; more of them than the machine has cores (the library's own pool)
// still leave the upload services answering everyone else at once.
TEST(RoomServerStrangersTest, SlowClientsDoNotTakeEveryUploadWorker) {
  engine_test::TempDir dir;
  Server server({"--voice-dir", (dir.path() / "voice").string(), "--crash-dir",
                 (dir.path() / "crash").string()},
                dir.path() / "server.log");
  const std::optional<std::string> voice = server.process.ReadLine();
  const std::optional<std::string> crash = server.process.ReadLine();
  ASSERT_TRUE(voice && crash);
  for (const int port : {UrlPort(*voice), UrlPort(crash->substr(6))}) {
    SCOPED_TRACE(port);
    std::vector<std::unique_ptr<RawMember>> slow;
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<RawMember>(port));
      slow.back()->sendBytes(common::Bytes(head.begin(), head.end()));
    }
    httplib::Client http("127.0.0.1", port);
    // Shorter than the 5 s the slow clients hold a worker for.
    http.set_read_timeout(std::chrono::seconds(3));
    const httplib::Result answer = http.Get("/voice/none.amr");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
  }
}

}  // namespace
}  // namespace nimbra::client
