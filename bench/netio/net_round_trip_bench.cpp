// Round trips of the network client over loopback against the reference
// room server, next to a raw TCP echo of the same payload sizes, and the
// framer's reassembly throughput. See docs/performance.md.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/io_handler.h"
#include "net/logger.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/t_object.h"
#include "tools/server/room_service.h"
#include "tools/server/tcp_room_server.h"

namespace {

using nimbra::client::IOHandler;
using nimbra::client::IPacketHandler;
using nimbra::client::Message;
using nimbra::client::MessageResponse;
using nimbra::client::NetManager;
using nimbra::client::NimbraClient;
using nimbra::client::Packet;
using nimbra::client::TObject;

// ---- raw TCP echo -------------------------------------------------------

int Listen(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // sin_port stays 0, which lets the kernel choose a free port, so runs do not collide on a fixed
  // number.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof(addr);
  // Reads back the address with the port the kernel chose; the client side needs it to connect.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Turns off Nagle's algorithm, which could hold back a small write until earlier data is
// acknowledged and so distort the round-trip time. RawEcho applies it to both ends.
void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// send may accept only part of the data, so the loop advances until all `n` bytes are handed over.
bool SendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the process.
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// TCP keeps no message boundaries, so an echo can arrive in pieces. Returns false when the peer
// closes or an error comes before `n` bytes are in.
bool RecvAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, data, n, 0);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// An echo peer on loopback: whatever arrives goes straight back.
class RawEcho {
 public:
  RawEcho() {
    uint16_t port = 0;
    // The socket is listening before the thread starts, so the connect below can complete from the
    // backlog even if accept has not been reached yet.
    _listen = Listen(port);
    _server = std::thread([this] {
      const int peer = ::accept(_listen, nullptr, nullptr);
      NoDelay(peer);
      uint8_t buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
        if (n <= 0 || !SendAll(peer, buffer, static_cast<size_t>(n))) break;
      }
      ::close(peer);
    });
    _client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(_client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("connect failed");
    }
    NoDelay(_client);
  }
  // Shutting down the client makes the server thread's recv return 0, which ends its loop; only
  // then can the join return. The listening socket is closed last because the thread uses it for
  // accept.
  ~RawEcho() {
    ::shutdown(_client, SHUT_RDWR);
    ::close(_client);
    _server.join();
    ::close(_listen);
  }
  int fd() const { return _client; }

 private:
  int _listen = -1;
  int _client = -1;
  std::thread _server;
};

void BM_RawEcho(benchmark::State& state) {
  RawEcho echo;
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(size, 'x'), in(size);
  for (auto _ : state) {
    if (!SendAll(echo.fd(), out.data(), size) || !RecvAll(echo.fd(), in.data(), size)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawEchoInFlight(benchmark::State& state) {
  RawEcho echo;
  const size_t size = static_cast<size_t>(state.range(0));
  const int inFlight = 1000;
  std::vector<uint8_t> out(size * inFlight, 'x'), in(size * inFlight);
  for (auto _ : state) {
    // Writing needs its own thread: at 1024 bytes the batch is 1,024,000 bytes, and if nobody read
    // meanwhile, both directions could fill their socket buffers and each side would block in
    // send.
    std::thread writer([&] { SendAll(echo.fd(), out.data(), out.size()); });
    const bool ok = RecvAll(echo.fd(), in.data(), in.size());
    // Joined before the result is looked at, since leaving the scope with a joinable thread would
    // terminate the program.
    writer.join();
    if (!ok) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  // Each iteration counts as 1000 items, which makes the rate comparable with BM_ClientInFlight,
  // although here the batch is one unbroken stream.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * inFlight);
}

// ---- the client against the reference server -----------------------------

// The reference server on loopback and one connected client, validated so
// the server's compression threshold applies to both directions.
class ClientFixture {
 public:
  explicit ClientFixture(int32_t compression) {
    // The logger and the two flags below are static, so they outlast this fixture; they are set
    // before the client exists.
    nimbra::client::Logger::setLoggerPrint([](nimbra::client::LoggerLevel, const std::string&) {});
    NetManager::DebugPrint = false;
    NetManager::UseValidateHandshake = true;
    room_server::TcpOptions options;
    options.compression = compression;
    _server = std::make_unique<room_server::TcpRoomServer>(options, _service);
    // Must come before port() is read below, as the options name no port.
    _server->listen();
    _serverThread = std::thread([this] { _server->run(); });
    client = NimbraClient::create("127.0.0.1:" + std::to_string(_server->port()), "bench");
    client->connect();
    while (!client->isConnected()) NetManager::processEvents();
  }
  // The client goes first, then the server is stopped so that run() returns and the thread can be
  // joined. The server object is released last because the thread is still inside it until then.
  ~ClientFixture() {
    NetManager::killAllConnection();
    client.reset();
    _server->stop();
    _serverThread.join();
    _server.reset();
  }

  // An echo request of a payload of about `size` bytes, its answer counted.
  std::shared_ptr<Message> Request(size_t size, std::atomic<int>& answered) {
    auto msg = std::make_shared<Message>();
    msg->command = "echo";
    auto p = std::make_shared<TObject>();
    p->putString("d", std::string(size, 'x'));
    msg->param = p;
    // Only answers with return code 0 count. Relaxed order is enough because the counter publishes
    // no other data.
    msg->callback = [&answered](MessageResponse& r) {
      if (r.returnCode == 0) answered.fetch_add(1, std::memory_order_relaxed);
    };
    return msg;
  }

  std::shared_ptr<NimbraClient> client;

 private:
  // Declared before the server made with it, so it is destroyed after it.
  room_server::RoomService _service;
  std::unique_ptr<room_server::TcpRoomServer> _server;
  std::thread _serverThread;
};

// The main thread polls without a frame's sleep: this measures the client,
// not the frame rate.
void BM_ClientRoundTrip(benchmark::State& state) {
  ClientFixture fixture(static_cast<int32_t>(state.range(1)));
  const size_t size = static_cast<size_t>(state.range(0));
  std::atomic<int> answered{0};
  int expected = 0;
  for (auto _ : state) {
    // The request is built inside the timed loop, so filling its payload string is part of the
    // figure.
    fixture.client->send(fixture.Request(size, answered));
    ++expected;
    while (answered.load(std::memory_order_relaxed) < expected) NetManager::processEvents();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ClientInFlight(benchmark::State& state) {
  ClientFixture fixture(static_cast<int32_t>(state.range(1)));
  const size_t size = static_cast<size_t>(state.range(0));
  const int inFlight = 1000;
  std::atomic<int> answered{0};
  int expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < inFlight; ++i) fixture.client->send(fixture.Request(size, answered));
    // The target is cumulative, as `answered` is never reset: after the third batch it is 3000.
    expected += inFlight;
    while (answered.load(std::memory_order_relaxed) < expected) NetManager::processEvents();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * inFlight);
}

// Payload sizes: small, 1 KiB and 4 KiB of text; a threshold of 1 GiB keeps
// every payload uncompressed, 100 is the protocol's default.
constexpr int64_t kNoCompression = 1 << 30;

// Real time is used because much of a trip passes in other threads or in waiting, which the main
// thread's CPU time would miss.
BENCHMARK(BM_RawEcho)->Arg(64)->Arg(1024)->Arg(4096)->UseRealTime();
BENCHMARK(BM_ClientRoundTrip)
    ->Args({64, kNoCompression})
    ->Args({1024, kNoCompression})
    ->Args({4096, kNoCompression})
    ->Args({1024, 100})
    ->UseRealTime();
BENCHMARK(BM_RawEchoInFlight)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_ClientInFlight)
    ->Args({64, kNoCompression})
    ->Args({1024, kNoCompression})
    ->UseRealTime();

// ---- frame reassembly -----------------------------------------------------

class Discard : public IPacketHandler {
 public:
  // Keeps the decoded parameters observable, so the figure is for the handler's work and not for a
  // consumer's.
  void handlePacket(Packet& packet) override { benchmark::DoNotOptimize(packet.parameters); }
};

void BM_FrameReassembly(benchmark::State& state) {
  const size_t chunkSize = static_cast<size_t>(state.range(0));
  auto p = std::make_shared<TObject>();
  p->putByteArray("blob", common::Bytes(1 << 20, 0x5A));
  Packet packet;
  packet.actionID = 1;
  packet.parameters = p;
  // Encoded once outside the loop; the 1 MiB blob is far below the threshold, so no compression
  // enters the figure.
  const common::Bytes frame = IOHandler::encodeFrame(packet, kNoCompression);
  Discard discard;
  IOHandler handler(nullptr, &discard);
  for (auto _ : state) {
    // Feeds the frame as a socket would deliver it: with 4096-byte chunks the blob alone fills
    // 256, and the framing around it adds at least one more call. Each pass ends exactly at the
    // frame's end, so the same handler can start the next one.
    for (size_t at = 0; at < frame.size(); at += chunkSize) {
      handler.onDataRead(
          std::span<const uint8_t>(frame.data() + at, std::min(chunkSize, frame.size() - at)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}

BENCHMARK(BM_FrameReassembly)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
