// TCP sockets and the socket engine against scripted peers on loopback:
// address parsing, connect outcomes, time-outs, closes and the handshake.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "net/i_socket.h"
#include "net/net_clock.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/socket_engine.h"
#include "net/socket_tcp.h"
#include "net/system_controller.h"
#include "net/t_object.h"
#include "tests/support/net_test_support.h"

namespace nimbra::client {
namespace {

using testing::LogCapture;
using testing::MakePacket;
using testing::PumpFor;
using testing::PumpUntil;
using testing::ScriptedServer;

// Each row gives a text, whether it parses, and the host and port expected. The brackets of an
// IPv6 literal stay in the host, so "[::1]:9000" yields "[::1]" and 9000. Port 0 and port 65535
// are accepted, 70000 and -1 are refused, and the trailing letter in 90a fails the whole text.
TEST(ServerAddressTest, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9000", true, "127.0.0.1", 9000},
      {"game.example:80", true, "game.example", 80},
      {"[::1]:9000", true, "[::1]", 9000},
      {"[fe80::1:2]:65535", true, "[fe80::1:2]", 65535},
      {"host:0", true, "host", 0},
      {"", false, "", 0},
      {"host", false, "", 0},
      {":9000", false, "", 0},
      {"host:", false, "", 0},
      {"::1:9000", false, "", 0},  // two colons, no brackets
      {"host:70000", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:90a", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ServerAddress> parsed = ParseServerAddress(c.text);
    // A fatal check, because the lines below dereference the optional and must not run when an
    // expected address came back empty.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(SocketTcpTest, ConnectThreadNameFitsThePlatformLimit) {
  EXPECT_STREQ(SocketTcp::CONNECT_THREAD_NAME, "oxlan connect thread");
  // Linux thread names hold 15 characters and a terminating NUL, so the platform name is the first
  // 15 characters of the full one.
  EXPECT_STREQ(SocketTcp::platformThreadName(), "oxlan connect t");
}

// A client under test with every "connect" code it dispatched.
class SocketEngineTest : public ::testing::Test {
 protected:
  // Tests write static settings such as ReadTimeOut and UseValidateHandshake. Resetting before and
  // after each test keeps them from leaking, and TearDown() runs even when a failed ASSERT leaves
  // the test body early.
  void SetUp() override { testing::ResetNetworkState(); }
  void TearDown() override { testing::ResetNetworkState(); }

  std::shared_ptr<NimbraClient> Client(const std::string& address) {
    auto client = NimbraClient::create(address, "game");
    // The listener is attached before the caller runs connect(), so even the first code lands in
    // `codes`. It captures `this`, which ties it to the fixture's lifetime.
    client->addEventListener(NetClientEvent::Connect, [this](const Event& e) {
      codes.push_back(*e.getParameterAs<SocketCode>("code"));
    });
    return client;
  }
  // Returns as soon as at least `n` codes are there, so it cannot show that no more follow. Tests
  // that care pump a little longer and then compare the whole vector.
  bool WaitForCodes(size_t n) {
    return PumpUntil([&] { return codes.size() >= n; });
  }

  // Built with the fixture, before SetUp(), so it captures lines from the whole test.
  LogCapture log;
  std::vector<SocketCode> codes;
};

TEST_F(SocketEngineTest, WithoutHandshakeOneConnectFollowsTheTcpConnect) {
  ScriptedServer server;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(WaitForCodes(1));
  // Gives a second Connect time to show up before the exact comparison.
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Connect});
  EXPECT_TRUE(client->isConnected());
  EXPECT_TRUE(log.contains(LoggerLevel::INFO, "status : Connect"));
  // The lag monitor pings at once; until its pong the average is 1000.
  std::optional<Packet> ping = server.readPacket();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->actionID, SystemController::ACTION_PINGPONG);
  EXPECT_FALSE(ping->parameters);
  // This server never answers the ping, so the average stays at its value from before the first
  // pong.
  EXPECT_EQ(client->getAveragePingTime(), 1000);
}

TEST_F(SocketEngineTest, HostNamesAndAddressLiteralsAreResolved) {
  struct Case {
    const char* host;
    ScriptedServer::Family family;
  } cases[] = {
      {"127.0.0.1", ScriptedServer::Family::V4},
      {"localhost", ScriptedServer::Family::V4},
      {"[::1]", ScriptedServer::Family::V6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<ScriptedServer> server;
    try {
      server = std::make_unique<ScriptedServer>(8, c.family);
    } catch (const std::runtime_error&) {
      continue;  // no such loopback address on this machine
    }
    // The rows share the fixture's vector. Without the clear, WaitForCodes(1) would return at once
    // on the previous row's Connect.
    codes.clear();
    auto client = Client(std::string(c.host) + ":" + std::to_string(server->port()));
    client->connect();
    ASSERT_TRUE(server->accept());
    ASSERT_TRUE(WaitForCodes(1));
    EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Connect});
    // Ends this row's client while its server still exists, so that a late report from it cannot
    // land among the next row's codes.
    NetManager::killConnection(client->getId());
  }
}

TEST_F(SocketEngineTest, ARefusedConnectReportsExceptionOnConnectOnceAndLeavesTheRegistry) {
  int port = 0;
  {
    ScriptedServer closed;  // a port nobody listens on once it is gone
    port = closed.port();
  }
  auto client = Client("127.0.0.1:" + std::to_string(port));
  // The test still holds the client after the failure, so the null lookup by this id further down
  // shows that the registry let go of it, not merely that the object died.
  const int32_t id = client->getId();
  client->connect();
  ASSERT_TRUE(WaitForCodes(1));
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::ExceptionOnConnect});
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(NetManager::getNetClient(id), nullptr);
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "Connection error"));
  EXPECT_TRUE(log.contains(LoggerLevel::INFO, "status : ExceptionOnConnect"));
  // A client whose connect failed reads 300, whereas a connected one still waiting for its first
  // pong reads 1000.
  EXPECT_EQ(client->getAveragePingTime(), 300);
}

// The platform's security policy refusing connections, for real: in a
// child process whose seccomp filter answers every connect() with EACCES,
// the way a sandbox or a denied network permission does.
bool RefuseEveryConnect() {
  // The kernel lets an unprivileged process install a seccomp filter only after this flag is set.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // The program loads the system call number and compares it with connect's. On a match it falls
  // through to the return that makes the call fail with EACCES; otherwise it jumps over that one
  // instruction to the return that allows the call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length counts instructions, not bytes: four here.
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // An installed filter cannot be removed and is inherited by threads started later. It therefore
  // covers threads the client starts afterwards, and it must be installed in a child process, or
  // the remaining tests could not connect either.
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(SocketEngineTest, AConnectThePlatformRefusesReportsSecurityExceptionOnConnect) {
  // Empties the stdio buffers before the fork, so the child does not inherit pending output that
  // it could print a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // Failures recorded by the test framework in the child would stay in the child's memory, so the
  // result travels as an exit code: 0 for passed, 1 for failed, 2 when the filter could not be
  // installed, which the parent turns into a skip.
  if (pid == 0) {
    if (!RefuseEveryConnect()) ::_exit(2);
    // The filter fails the system call before anything is sent, so it does not matter whether
    // something listens on this port.
    auto client = Client("127.0.0.1:9");
    client->connect();
    const bool reported = WaitForCodes(1);
    PumpFor(std::chrono::milliseconds(50));
    const bool once = codes == std::vector<SocketCode>{SocketCode::SecurityExceptionOnConnect};
    const bool logged = log.contains(LoggerLevel::ERROR, "Connection error") &&
                        log.contains(LoggerLevel::INFO, "status : SecurityExceptionOnConnect");
    // The exit code carries only pass or fail, so the codes are printed to show what a failing
    // child saw.
    for (SocketCode code : codes) std::fprintf(stderr, "code %d\n", static_cast<int>(code));
    const bool passed = reported && once && logged && !client->isConnected();
    // The client's threads end before the child does.
    client.reset();
    // _exit() runs neither destructors nor TearDown(), so the registry has to be emptied by hand.
    testing::ResetNetworkState();
    ::_exit(passed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read, and counts as a failure here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// No server is needed, since the text yields no address to connect to. The failure still arrives
// as a Connect event with the same code as a refused connection, and the log line tells the two
// apart.
TEST_F(SocketEngineTest, AnAddressThatDoesNotParseIsReportedAsAConnectFailure) {
  auto client = Client("no-port-here");
  client->connect();
  ASSERT_TRUE(WaitForCodes(1));
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::ExceptionOnConnect});
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "Failed parsing address: no-port-here"));
}

TEST_F(SocketEngineTest, AConnectThatIsNotAnsweredTimesOut) {
  // A listener with a full accept queue leaves further handshakes unanswered.
  ScriptedServer server(0);
  std::vector<int> fillers;
  // Linux queues one connection more than the backlog, so with a backlog of 0 a single filler
  // occupies the queue and four leave a margin.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a filler whose handshake goes unanswered would otherwise hang the test
    // in connect().
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(fd);
  }
  // The time-out has to expire within the 10 seconds that WaitForCodes() pumps.
  NetManager::ConnectTimeOut = 1;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(WaitForCodes(1));
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::ExceptionOnConnect});
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "Connection error"));
  for (int fd : fillers) ::close(fd);
}

// The server accepts but never writes. The TCP connect succeeds first, so exactly two codes are
// expected, in this order.
TEST_F(SocketEngineTest, AServerThatSendsNothingHitsTheReceiveTimeOut) {
  NetManager::ReadTimeOut = 1;
  ScriptedServer server;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(WaitForCodes(2));
  EXPECT_EQ(codes, (std::vector<SocketCode>{SocketCode::Connect, SocketCode::ExceptionOnReceive}));
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "Receiving failed. SocketException: "));
}

TEST_F(SocketEngineTest, AServerCloseIsReportedOnce) {
  ScriptedServer server;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(WaitForCodes(1));
  server.closePeer();
  ASSERT_TRUE(WaitForCodes(2));
  // Sends after the close must not add a second report.
  for (int i = 0; i < 20; ++i) client->sendText("echo", "{}", nullptr);
  // Leaves time for the queued sends to fail and for a wrong extra report to be dispatched.
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(codes, (std::vector<SocketCode>{SocketCode::Connect, SocketCode::DisconnectByServer}));
  EXPECT_FALSE(client->isConnected());
}

TEST_F(SocketEngineTest, AFailureNoticedByReaderAndSenderAtOnceIsReportedOnce) {
  ScriptedServer server;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(WaitForCodes(1));
  // Messages queued on both sides of the close keep the sender busy while the reader meets the end
  // of the stream, so both can run into the failure at about the same time.
  for (int i = 0; i < 200; ++i) client->sendText("echo", "{}", [](MessageResponse&) {});
  server.closePeer();
  for (int i = 0; i < 200; ++i) client->sendText("echo", "{}", [](MessageResponse&) {});
  ASSERT_TRUE(WaitForCodes(2));
  PumpFor(std::chrono::milliseconds(100));
  ASSERT_EQ(codes.size(), 2u);
  // Timing decides who notices first, so either code passes. The size check above is what shows
  // that the other side added nothing.
  EXPECT_TRUE(codes[1] == SocketCode::DisconnectByServer || codes[1] == SocketCode::SendError)
      << static_cast<int>(codes[1]);
}

TEST_F(SocketEngineTest, ANegativeFrameLengthEndsTheConnection) {
  ScriptedServer server;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(WaitForCodes(1));
  // A flag byte of 0, then a four-byte big-endian length: 80 00 00 00 is -2147483648 as a signed
  // integer.
  const common::Bytes bad{0x00, 0x80, 0x00, 0x00, 0x00};
  server.sendRaw(bad);
  ASSERT_TRUE(WaitForCodes(2));
  EXPECT_EQ(codes[1], SocketCode::ExceptionOnReceive);
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "Receiving Exception: "));
  // The client must also close its socket, not just report the error.
  EXPECT_TRUE(server.peerClosed());
}

// The manual clock of the silence check.
std::atomic<int64_t> g_now{0};
// The value is atomic because the client's threads may ask for the time while the test moves it.
int64_t ManualNow() { return g_now.load(); }

TEST_F(SocketEngineTest, ASilentServerIsReportedAsTimeoutDisconnect) {
  // Set before the client exists, so the times it records come from the manual clock. A second is
  // 10,000,000 ticks, which makes this start 100 s.
  g_now = 1'000'000'000;
  SetTickSource(&ManualNow);
  ScriptedServer server;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(WaitForCodes(1));
  // 100,000,000 + 9,000,000 ticks are 10.9 s of silence, passed without waiting in real time. With
  // the next step of 0.1 s, the test pins the limit to somewhere above 10.9 s and no later than
  // 11.0 s.
  g_now += 10 * 10'000'000LL + 9'000'000;  // 10.9 s: not yet
  PumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ(codes.size(), 1u);
  g_now += 1'000'000;  // 11.0 s
  ASSERT_TRUE(WaitForCodes(2));
  EXPECT_EQ(codes[1], SocketCode::TimeoutDisconnect);
  EXPECT_FALSE(client->isConnected());
}

TEST_F(SocketEngineTest, HandshakeAcceptedGrantsSessionAndThreshold) {
  NetManager::UseValidateHandshake = true;
  ScriptedServer server;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(server.accept());
  std::optional<Packet> validate = server.readPacket();
  ASSERT_TRUE(validate);
  EXPECT_EQ(validate->actionID, SystemController::ACTION_VALIDATE);
  ASSERT_TRUE(validate->parameters);
  // The request carries an object that is present but empty, unlike the ping, which has no
  // parameters at all.
  EXPECT_EQ(validate->parameters->size(), 0);
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(codes.empty()) << "no Connect before the answer";

  auto answer = std::make_shared<TObject>();
  // A "$r" of 0 accepts the client; the refusal test sends 1. "$t" becomes the session id and
  // "$pc" the compression threshold, as the engine's fields show below.
  answer->putInt("$r", 0);
  answer->putInt("$t", 42);
  answer->putInt("$pc", 512);
  server.sendPacket(MakePacket(SystemController::ACTION_VALIDATE, answer));
  ASSERT_TRUE(WaitForCodes(1));
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Connect});
  auto* engine = dynamic_cast<SocketEngine*>(&client->transport());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->sessionId.load(), 42);
  EXPECT_EQ(engine->protocolCompression.load(), 512);

  // Payloads up to 512 bytes now go uncompressed, longer ones compressed.
  ASSERT_TRUE(server.readPacket());  // the first ping
  // The JSON texts are 408 and 608 characters long, on either side of the threshold of 512. The
  // first leaves about 100 bytes for the envelope around it, so it still goes uncompressed.
  client->sendText("small", "{\"s\":\"" + std::string(400, 'a') + "\"}", nullptr);
  client->sendText("large", "{\"s\":\"" + std::string(600, 'a') + "\"}", nullptr);
  std::optional<Packet> small = server.readPacket();
  std::optional<Packet> large = server.readPacket();
  ASSERT_TRUE(small && large);
  EXPECT_EQ(*small->parameters->getString("$c"), "small");
  EXPECT_EQ(*large->parameters->getString("$c"), "large");
  // One flag per frame read, in order: the validate request, the ping, the small message and the
  // large one. Only the last is marked as compressed.
  EXPECT_EQ(server.flags(), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x01}));
}

TEST_F(SocketEngineTest, HandshakeRefusedDisconnects) {
  NetManager::UseValidateHandshake = true;
  ScriptedServer server;
  auto client = Client(server.address());
  client->connect();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.readPacket());
  auto answer = std::make_shared<TObject>();
  answer->putInt("$r", 1);
  server.sendPacket(MakePacket(SystemController::ACTION_VALIDATE, answer));
  ASSERT_TRUE(WaitForCodes(1));
  // Disconnect is the only code: a refused client never reports Connect, although its TCP
  // connection was up.
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Disconnect});
  EXPECT_TRUE(server.peerClosed());
}

// The warning is logged by the call itself, so the test neither connects nor pumps.
TEST_F(SocketEngineTest, ClearResponseIsUnsupportedOverTcp) {
  auto client = Client("127.0.0.1:1");
  client->clearResponse();
  EXPECT_TRUE(log.contains(LoggerLevel::WARN, "TCP Unsupported!"));
}

}  // namespace
}  // namespace nimbra::client
