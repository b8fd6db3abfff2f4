// The HTTP transport against a hostile web server on loopback: answers that
// are not zlib, not a document, a zlib bomb, cut short, announced as huge,
// an error status, not HTTP at all, or a body that goes on far past the
// frame limit. Every request ends with a failure code on the main thread;
// nothing crashes, hangs, inflates or buffers without bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "net/byte_array.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "tests/hostile/hostile_support.h"
#include "tests/support/net_test_support.h"
#include "tests/support/process_state.h"

namespace nimbra::client {
namespace {

using testing::PumpUntil;

// Answers each connection with the next scripted reply, as raw bytes, after
// reading the request's head and body; then closes it.
class RawHttpServer {
 public:
  RawHttpServer() {
    listen_ = hostile_test::ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }
  void Reply(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(bytes));
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int peer = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      hostile_test::ReadHttpRequest(peer, stop_, std::chrono::seconds(5));
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        }
      }
      for (size_t at = 0; at < reply.size();) {
        const ssize_t n = ::send(peer, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(peer, SHUT_WR);
      ::close(peer);
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::string> replies_;
  std::thread thread_;
};

std::string Ok(const common::Bytes& body, const std::string& length = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         (length.empty() ? std::to_string(body.size()) : length) + "\r\nConnection: close\r\n\r\n" +
         std::string(body.begin(), body.end());
}

common::Bytes Compressed(common::Bytes bytes) {
  ByteArray b(std::move(bytes));
  b.compress();
  return b.bytes();
}

common::Bytes Answer(int32_t code, size_t blob = 0) {
  auto o = std::make_shared<TObject>();
  o->putInt("$r", code);
  if (blob > 0) {
    auto p = std::make_shared<TObject>();
    p->putByteArray("blob", common::Bytes(blob, 0));
    o->putTObject("$p", p);
  }
  return TDataSerializer::me().object2Binary(*o).bytes();
}

TEST(HostileHttpTest, EveryHostileAnswerEndsInAFailureCode) {
  test_support::ResetProcessState();
  testing::LogCapture log;
  NetManager::ConnectTimeOut = 10;
  RawHttpServer server;
  auto client = NimbraClient::create(server.url(), "game", ConnectionProtocol::Web);
  common::Bytes cut = Compressed(Answer(0));
  cut.resize(cut.size() / 2);
  const struct {
    const char* name;
    std::string reply;
    int32_t code;
  } cases[] = {
      {"a real answer, for contrast", Ok(Compressed(Answer(7))), 7},
      {"body not zlib", Ok(common::Bytes(100, 0xAB)), 101},
      {"zlib cut short", Ok(cut), 101},
      {"zlib of bytes that are no document", Ok(Compressed(common::Bytes(500, 0x01))), 101},
      {"a document past the inflation bound",
       Ok(Compressed(Answer(0, ByteArray::MAX_INFLATED_LENGTH))), 101},
      {"empty body", Ok({}), 101},
      {"body shorter than announced", Ok(Compressed(Answer(0)), "100000"), 101},
      {"a terabyte announced", Ok(common::Bytes(64, 0x78), "1099511627776"), 101},
      {"server error status", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 101},
      {"not HTTP at all", std::string(300, 'Z'), 101},
      {"nothing at all", "", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply(c.reply);
    std::vector<int32_t> codes;
    client->sendText("probe", "{}", [&](MessageResponse& r) { codes.push_back(r.returnCode); });
    ASSERT_TRUE(PumpUntil([&] { return !codes.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(codes, std::vector<int32_t>{c.code});
  }
  test_support::ResetProcessState();
}

// A body of 100 MB, announced or not, is stopped at the frame limit while it
// arrives (or on its announced length alone): code 101, the reason in the
// log, and the process never holds anything like the body.
TEST(HostileHttpBodyTest, AnEndlessBodyIsStoppedAtTheFrameLimit) {
  constexpr uint64_t kBody = 100'000'000;
  const struct {
    const char* name;
    std::string headers;
  } cases[] = {
      {"no length, ended by closing", ""},
      {"its whole length announced", "Content-Length: " + std::to_string(kBody) + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ResetProcessState();
    testing::LogCapture log;
    hostile_test::StreamingHttpServer server(
        {hostile_test::Head("200 OK", "Content-Type: application/octet-stream\r\n" + c.headers),
         kBody});
    auto client = NimbraClient::create(server.Url("/api/"), "game", ConnectionProtocol::Web);
    hostile_test::PeakMemoryGrowth memory;
    std::vector<int32_t> codes;
    client->sendText("probe", "{}", [&](MessageResponse& r) { codes.push_back(r.returnCode); });
    ASSERT_TRUE(PumpUntil([&] { return !codes.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(codes, std::vector<int32_t>{101});
    EXPECT_TRUE(
        log.contains(LoggerLevel::ERROR, "[probe] Response body larger than 16777216 bytes"));
    EXPECT_LT(memory.bytes(), hostile_test::kMemoryBudget);
    EXPECT_LT(server.sent(), kBody);
  }
  test_support::ResetProcessState();
}

}  // namespace
}  // namespace nimbra::client
