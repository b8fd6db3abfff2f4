// The reference room server and the protocol console, run as the real
// programs of this build, with the client library and with each other.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/io_handler.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/system_controller.h"
#include "net/t_object.h"
#include "tests/support/child_process.h"
#include "tests/support/net_test_support.h"

namespace nimbra::client {
namespace {

using testing::PumpUntil;

// A program of this build with its standard input on a pipe; what it
// writes to standard error is not kept.
class Process : public e2e::ChildProcess {
 public:
  explicit Process(std::vector<std::string> argv)
      : e2e::ChildProcess(std::move(argv), "/dev/null", Input::Pipe) {}
};

// A running reference server and the port it printed.
struct Server {
  // The lambda runs at once and builds the argument list with the program path first, so the child
  // is already running when the constructor body asks it for a line. That wait is also what makes
  // a Server usable as soon as it is constructed: callers connect to port without any retry.
  explicit Server(std::vector<std::string> options)
      : process([&] {
          std::vector<std::string> argv{ROOMSHELL_SERVER_PATH};
          argv.insert(argv.end(), options.begin(), options.end());
          return argv;
        }()) {
    std::optional<std::string> line = process.ReadLine();
    if (!line) throw std::runtime_error("the server printed no port");
    port = std::stoi(*line);
  }
  Process process;
  int port = 0;
};

// json holds the reply's text parameter, or the word null when the reply carried none. A code of
// -1 with empty json means that call gave up waiting.
struct Answer {
  int32_t code;
  std::string json;
};

// A client of the test with its answers and events.
class RoomClient {
 public:
  // The listener captures this, so a RoomClient has to stay where it was built and must not be
  // copied or moved. Each event is stored as the command, one space and then the text, which is
  // the form the tests split or match by prefix.
  RoomClient(const std::string& host, ConnectionProtocol protocol)
      : client(NimbraClient::create(host, "game", protocol)) {
    client->addEventListener(NetClientEvent::OnEvent, [this](const Event& e) {
      auto msg = *e.getParameterAs<std::shared_ptr<Message>>("msg");
      events.push_back(msg->command + " " + msg->textParam.value_or("null"));
    });
  }
  // Makes an asynchronous request look synchronous by pumping the network until the callback has
  // filled answer. It uses EXPECT because the ASSERT macros only work in functions returning void;
  // the -1 fallback then makes the caller's own check fail as well.
  Answer call(const std::string& command, const std::string& json) {
    std::optional<Answer> answer;
    client->sendText(command, json, [&](MessageResponse& r) {
      answer = Answer{r.returnCode, r.messageData->textParam.value_or("null")};
    });
    EXPECT_TRUE(PumpUntil([&] { return answer.has_value(); })) << command;
    return answer.value_or(Answer{-1, ""});
  }
  std::shared_ptr<NimbraClient> client;
  std::vector<std::string> events;
};

// The client library keeps static state, such as NetManager::UseValidateHandshake, so the reset
// runs on both sides of each test. Clients are locals of the test body and are therefore gone
// before TearDown runs.
class RoomServerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetNetworkState(); }
  void TearDown() override { testing::ResetNetworkState(); }
  testing::LogCapture log;
};

TEST_F(RoomServerTest, TcpRoomsChatAndResultCodes) {
  Server server({"--session-id", "42", "--compression", "512"});
  // Set before any client connects, since it is a static switch and not an option of one client.
  NetManager::UseValidateHandshake = true;
  const std::string address = "127.0.0.1:" + std::to_string(server.port);
  RoomClient ann(address, ConnectionProtocol::Tcp), bob(address, ConnectionProtocol::Tcp);
  for (RoomClient* c : {&ann, &bob}) {
    c->client->connect();
    ASSERT_TRUE(PumpUntil([&] { return c->client->isConnected(); }));
  }

  EXPECT_EQ(ann.call("chat", "{\"text\":\"hi\"}").code, 3);  // not logged in
  // A login without a user is refused with 2 and leaves ann logged out, so the next login starts
  // afresh.
  EXPECT_EQ(ann.call("login", "{}").code, 2);
  EXPECT_EQ(ann.call("login", "{\"user\":\"ann\"}").json, "{\"user\":\"ann\"}");
  EXPECT_EQ(bob.call("login", "{\"user\":\"bob\"}").code, 0);
  // The same request gave 3 before the login. Now that check passes and the missing room is what
  // stops it, so the two codes show which step failed.
  EXPECT_EQ(ann.call("chat", "{\"text\":\"hi\"}").code, 4);  // not in a room
  EXPECT_EQ(ann.call("join_room", "{\"room\":7}").code, 0);
  // Ann joined with the number 7 and bob with the string "7". The member list naming both shows
  // that the two spellings lead to one room.
  Answer joined = bob.call("join_room", "{\"room\":\"7\"}");
  EXPECT_EQ(joined.code, 0);
  EXPECT_NE(joined.json.find("\"members\":[\"ann\",\"bob\"]"), std::string::npos) << joined.json;
  ASSERT_TRUE(PumpUntil([&] { return !ann.events.empty(); }));
  // rfind with position 0 can only match at the start, so a result of 0 means the line begins with
  // this prefix.
  EXPECT_EQ(ann.events[0].rfind("member_joined ", 0), 0u);

  // A long line goes compressed both ways (over the granted 512 bytes).
  const std::string text(2000, 'z');
  // Delivered counts the sender too: ann and bob make 2.
  EXPECT_EQ(ann.call("chat", "{\"text\":\"" + text + "\"}").json, "{\"delivered\":2}");
  // Ann holds member_joined and chat, bob only chat, because the one who joins gets no event about
  // it. The indexes used below depend on these counts.
  ASSERT_TRUE(PumpUntil([&] { return bob.events.size() == 1 && ann.events.size() == 2; }));
  for (const std::string& line : {ann.events[1], bob.events[0]}) {
    // The JSON starts after the first space. Later spaces belong to the text, so only the first
    // one may be used to split.
    common::Json event = common::Json::Parse(line.substr(line.find(' ') + 1));
    EXPECT_EQ(line.substr(0, 5), "chat ");
    EXPECT_EQ(event.AsObject().at("text").AsString(), text);
    EXPECT_EQ(event.AsObject().at("user").AsString(), "ann");
  }

  // The answer is compared as text, so key order and the spelling of 2.5 have to survive the round
  // trip too.
  EXPECT_EQ(ann.call("echo", "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":true}}").json,
            "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":true}}");
  EXPECT_EQ(ann.call("nosuch", "{}").code, 1);
  EXPECT_EQ(bob.call("leave_room", "{}").code, 0);
  // The first leave already took bob out of the room, so the second gets the same code as a chat
  // outside a room.
  EXPECT_EQ(bob.call("leave_room", "{}").code, 4);
  ASSERT_TRUE(PumpUntil([&] { return ann.events.size() == 3; }));
  EXPECT_EQ(ann.events[2].rfind("member_left ", 0), 0u);
}

TEST_F(RoomServerTest, TcpHandshakeCanBeRefused) {
  Server server({"--refuse-validate"});
  NetManager::UseValidateHandshake = true;
  RoomClient c("127.0.0.1:" + std::to_string(server.port), ConnectionProtocol::Tcp);
  std::vector<SocketCode> codes;
  c.client->addEventListener(NetClientEvent::Connect, [&](const Event& e) {
    codes.push_back(*e.getParameterAs<SocketCode>("code"));
  });
  c.client->connect();
  ASSERT_TRUE(PumpUntil([&] { return !codes.empty(); }));
  // Comparing the whole list also rules out a success code reported ahead of the refusal.
  EXPECT_EQ(codes, std::vector<SocketCode>{SocketCode::Disconnect});
}

TEST_F(RoomServerTest, HttpSessionsCarryTheMember) {
  Server server({"--http"});
  RoomClient c("http://127.0.0.1:" + std::to_string(server.port) + "/game/",
               ConnectionProtocol::Web);
  EXPECT_EQ(c.call("join_room", "{\"room\":1}").code, 3);
  Answer login = c.call("login", "{\"user\":\"cy\"}");
  ASSERT_EQ(login.code, 0);
  common::Json answer = common::Json::Parse(login.json);
  // Over HTTP the login answer carries a session string, and the client has to be given it before
  // the next request. Without it, join_room got code 3 above.
  c.client->setSession(answer.AsObject().at("session").AsString());
  EXPECT_EQ(c.call("join_room", "{\"room\":1}").code, 0);
  EXPECT_EQ(c.call("chat", "{\"text\":\"hello\"}").json, "{\"delivered\":1}");
  EXPECT_EQ(c.call("echo", "{\"k\":\"v\"}").json, "{\"k\":\"v\"}");
}

TEST_F(RoomServerTest, TheServerSkipsFramesThatDoNotDecodeAndKeepsServing) {
  Server server({});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  common::Bytes deep;
  for (int i = 0; i < 3000; ++i) {
    for (uint8_t b : common::Bytes{0x0B, 0x00, 0x01, 0x00, 0x01, 'k'}) deep.push_back(b);
  }
  // Builds a frame by hand, so that payloads the library would not produce can be sent: one flag
  // byte, four length bytes with the highest first, then the payload. A payload of 18000 bytes,
  // the size of deep, gets the length bytes 00 00 46 50.
  auto frame = [](uint8_t flag, const common::Bytes& payload) {
    common::Bytes out;
    out.reserve(5 + payload.size());
    out.push_back(flag);
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(payload.size() >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  common::Bytes stream;
  // Each bad frame still states its true length, so the server can find where the next one begins.
  // The valid ping comes last to prove that it got past all four.
  for (const common::Bytes& f :
       {frame(0x01, {1, 2, 3, 4}), frame(0x00, {0x0B, 0x7F, 0x7F}), frame(0x00, deep),
        frame(0x00, {}), IOHandler::encodeFrame(Packet{}, 100)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // MSG_NOSIGNAL turns a connection closed by the server into a failed check; otherwise SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(stream.size()));
  // Only the ping at the end is answered: a pong frame.
  uint8_t pong[13];
  size_t got = 0;
  // TCP may hand over the 13 bytes in pieces, so the loop collects them. The ten second poll turns
  // a silent server into a failure instead of a hang, and a recv of 0 means the server closed the
  // connection.
  while (got < sizeof(pong)) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    const ssize_t n = ::recv(fd, pong + got, sizeof(pong) - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // The pong has the same bytes as the ping. An answer to one of the earlier frames would arrive
  // first and spoil this comparison.
  const common::Bytes expected = IOHandler::encodeFrame(Packet{}, 100);
  EXPECT_EQ(common::Bytes(pong, pong + sizeof(pong)), expected);
  ::close(fd);

  // A fresh connection shows that the server as a whole still works, not just the one that
  // received the bad frames.
  RoomClient c("127.0.0.1:" + std::to_string(server.port), ConnectionProtocol::Tcp);
  c.client->connect();
  ASSERT_TRUE(PumpUntil([&] { return c.client->isConnected(); }));
  EXPECT_EQ(c.call("echo", "{\"still\":1}").json, "{\"still\":1}");
}

TEST_F(RoomServerTest, ABurstOfRequestsInOneWriteIsAnsweredInOrder) {
  // The server writes the answers to what one read brought in together:
  // every answer must still come, whole and in order, with the event a
  // request caused ahead of that request's answer.
  Server server({});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A null p leaves the parameter key out altogether, which differs from sending an empty object;
  // request 42 uses this. The gid comes back in the answer and is what ties the two together.
  auto request = [](int32_t gid, const std::string& command, std::shared_ptr<ITObject> p) {
    auto params = std::make_shared<TObject>();
    params->putString(SystemController::REQUEST_CMD, command);
    if (p) params->putTObject(SystemController::REQUEST_PARM, p);
    params->putInt(SystemController::REQUEST_GID, gid);
    Packet packet;
    packet.actionID = SystemController::ACTION_REQUST_CMD;
    packet.parameters = params;
    return IOHandler::encodeFrame(packet, 100);
  };
  auto with = [](const char* key, const std::string& value) {
    auto p = std::make_shared<TObject>();
    p->putString(key, value);
    return p;
  };
  common::Bytes burst;
  auto add = [&](const common::Bytes& frame) {
    burst.insert(burst.end(), frame.begin(), frame.end());
  };
  add(request(1, "login", with("user", "ann")));
  add(request(2, "join_room", with("room", "9")));
  // These make 38 small requests, so together with the other four the burst holds gids 1 to 42.
  for (int32_t gid = 3; gid <= 40; ++gid) add(request(gid, "echo", with("n", std::to_string(gid))));
  add(request(41, "chat", with("text", std::string(300, 'c'))));  // compressed both ways
  add(request(42, "echo", nullptr));
  ASSERT_EQ(::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(burst.size()));

  // Records packets in arrival order, an answer as gid:result, such as 3:0, and an event by its
  // command. A packet without parameters is recorded as well, so it shows up as a mismatch instead
  // of being dereferenced.
  struct Seen : IPacketHandler {
    void handlePacket(Packet& packet) override {
      if (!packet.parameters) {
        order.push_back("no parameters");
        return;
      }
      const ITObject& p = *packet.parameters;
      if (packet.actionID == SystemController::ACTION_EVENT_CMD) {
        order.push_back("event " + p.getString(SystemController::REQUEST_CMD).value_or(""));
      } else {
        order.push_back(std::to_string(p.getInt(SystemController::REQUEST_GID)) + ":" +
                        std::to_string(p.getInt(SystemController::REQUEST_RESULT)));
      }
    }
    std::vector<std::string> order;
  } seen;
  // The library's own reader splits the stream back into packets and calls seen for each. A chunk
  // may end in the middle of a frame, so one reader must serve the whole loop.
  IOHandler reader(nullptr, &seen);
  // 42 answers and one chat event make 43. If one is missing, poll times out and the failure
  // prints what did arrive.
  while (seen.order.size() < 43) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << ::testing::PrintToString(seen.order);
    uint8_t chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    ASSERT_GT(n, 0);
    reader.onDataRead(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
  }
  ::close(fd);
  std::vector<std::string> expected;
  // No event stands after 2:0, since joining an empty room notifies nobody. The chat event goes to
  // the sender as well and must come just before 41:0.
  for (int gid = 1; gid <= 40; ++gid) expected.push_back(std::to_string(gid) + ":0");
  expected.push_back("event chat");
  expected.push_back("41:0");
  expected.push_back("42:0");
  EXPECT_EQ(seen.order, expected);
}

// ---- roomshell-net ---------------------------------------------------------

std::vector<std::string> ReadAll(Process& p) {
  // Collects lines until ReadLine has no more to give. Callers do this before Wait, so that the
  // child is not left blocked on output nobody reads.
  std::vector<std::string> lines;
  while (std::optional<std::string> line = p.ReadLine()) lines.push_back(*line);
  return lines;
}

// No fixture is needed here, as the client runs inside the console process and this one keeps no
// network state.
TEST(RoomshellNetTest, TcpSessionPrintsConnectResponsesAndEvents) {
  Server server({});
  Process console({ROOMSHELL_NET_PATH, "tcp", "127.0.0.1:" + std::to_string(server.port),
                   "--validate", "--read-timeout", "5"});
  EXPECT_TRUE(
      console.Type("send login {\"user\":\"ann\"}\n"
                   "send join_room {\"room\":\"r\"}\n"
                   "# a comment\n"
                   "send chat {\"text\":\"hi\"}\n"
                   "send-noreply echo {}\n"
                   "bogus line\n"
                   "wait 0.1\n"
                   "send nosuch {}\n"
                   "quit\n"));
  const std::vector<std::string> lines = ReadAll(console);
  EXPECT_EQ(console.Wait(), 0);
  // One connect line, four responses and one event. The comment, the send without reply, the
  // unknown line, wait and quit print nothing here, and the unknown line does not change the exit
  // code. ASSERT guards the indexing below.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "{\"type\":\"connect\",\"code\":0}");
  EXPECT_EQ(lines[1],
            "{\"type\":\"response\",\"command\":\"login\",\"code\":0,\"data\":{\"user\":\"ann\"}}");
  EXPECT_EQ(lines[2].rfind("{\"type\":\"response\",\"command\":\"join_room\",\"code\":0,", 0), 0u);
  // The chat event and the chat response, in the order they arrived.
  std::vector<std::string> chat{lines[3], lines[4]};
  // Either order of arrival is accepted. Sorting puts the event first, because the lines first
  // differ at the type and "event" sorts before "response".
  std::sort(chat.begin(), chat.end());
  EXPECT_EQ(chat[0].rfind("{\"type\":\"event\",\"command\":\"chat\",\"data\":{", 0), 0u);
  EXPECT_EQ(chat[1],
            "{\"type\":\"response\",\"command\":\"chat\",\"code\":0,\"data\":{\"delivered\":1}}");
  EXPECT_EQ(lines[5], "{\"type\":\"response\",\"command\":\"nosuch\",\"code\":1,\"data\":{}}");
  for (const std::string& line : lines) EXPECT_NO_THROW(common::Json::Parse(line)) << line;
}

TEST(RoomshellNetTest, HttpSessionAnswersBeforeEndOfInput) {
  Server server({"--http"});
  Process console({ROOMSHELL_NET_PATH, "http",
                   "http://127.0.0.1:" + std::to_string(server.port) + "/", "--session", "none"});
  EXPECT_TRUE(console.Type("send echo {\"x\":1}\n"));
  console.CloseInput();  // end of input: the answer still comes
  const std::vector<std::string> lines = ReadAll(console);
  EXPECT_EQ(console.Wait(), 0);
  // Unlike the TCP session, there is no connect line, so the response is the only output.
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "{\"type\":\"response\",\"command\":\"echo\",\"code\":0,\"data\":{\"x\":1}}"});
}

TEST(RoomshellNetTest, ExitCodes) {
  int closedPort;
  {
    // The inner block ends the listener but keeps its port number, which gives a port that was
    // just free to use and on which nothing listens any more.
    testing::ScriptedServer gone;
    closedPort = gone.port();
  }
  Process refused({ROOMSHELL_NET_PATH, "tcp", "127.0.0.1:" + std::to_string(closedPort)});
  EXPECT_EQ(ReadAll(refused), std::vector<std::string>{"{\"type\":\"connect\",\"code\":3}"});
  EXPECT_EQ(refused.Wait(), 1);

  // An unknown mode is a usage error with exit code 2, kept apart from the 1 of a failed
  // connection.
  Process usage({ROOMSHELL_NET_PATH, "udp", "x"});
  EXPECT_EQ(usage.Wait(), 2);

  // The server going away mid-session is a failed connection too.
  auto server = std::make_unique<Server>(std::vector<std::string>{});
  Process console({ROOMSHELL_NET_PATH, "tcp", "127.0.0.1:" + std::to_string(server->port)});
  // Waiting for this line makes sure the session is up before the server goes. Otherwise the
  // console could report a refused connection, code 3, instead of a lost one, code 7.
  EXPECT_EQ(console.ReadLine(), "{\"type\":\"connect\",\"code\":0}");
  server.reset();
  EXPECT_EQ(console.ReadLine(), "{\"type\":\"connect\",\"code\":7}");
  // Nothing typed quit and the input is still open, so the console has to end by itself when the
  // connection is lost.
  EXPECT_EQ(console.Wait(), 1);
}

}  // namespace
}  // namespace nimbra::client
