#include "tests/support/net_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "net/byte_array.h"
#include "net/net_clock.h"
#include "net/net_manager.h"
#include "net/system_controller.h"

namespace nimbra::client::testing {

struct LogCapture::State {
  mutable std::mutex lock;
  std::vector<std::pair<LoggerLevel, std::string>> lines;
};

LogCapture::LogCapture() : _state(std::make_shared<State>()) {
  std::shared_ptr<State> state = _state;
  Logger::setLoggerPrint([state](LoggerLevel level, const std::string& line) {
    const size_t arrow = line.find("-> ");
    std::lock_guard<std::mutex> lock(state->lock);
    state->lines.emplace_back(level, arrow == std::string::npos ? line : line.substr(arrow + 3));
  });
}

LogCapture::~LogCapture() { Logger::setLoggerPrint(nullptr); }

std::vector<std::pair<LoggerLevel, std::string>> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(_state->lock);
  return _state->lines;
}

int LogCapture::count(LoggerLevel level, const std::string& text) const {
  int n = 0;
  for (const auto& [l, line] : lines()) {
    if (l == level && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::contains(LoggerLevel level, const std::string& text) const {
  return count(level, text) > 0;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    NetManager::processEvents();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  NetManager::processEvents();
  return done();
}

void PumpFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    NetManager::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ResetNetworkState() {
  NetManager::killAllConnection();
  NetManager::ConnectTimeOut = 10;
  NetManager::ReadTimeOut = 10;
  NetManager::WriteTimeOut = 5;
  NetManager::Version = 10;
  NetManager::DebugPrint = true;
  NetManager::UseValidateHandshake = false;
  NetManager::MaxFrameBytes = NetManager::DEFAULT_MAX_FRAME_BYTES;
  NetManager::MaxActionsPerFrame = NetManager::DEFAULT_MAX_ACTIONS_PER_FRAME;
  NetManager::MaxMillisecondsPerFrame = NetManager::DEFAULT_MAX_MILLISECONDS_PER_FRAME;
  NetManager::MaxQueuedActions = NetManager::DEFAULT_MAX_QUEUED_ACTIONS;
  NetManager::MaxQueuedBytes = NetManager::DEFAULT_MAX_QUEUED_BYTES;
  SetTickSource(nullptr);
}

ScriptedServer::ScriptedServer(int backlog, Family family) : _family(family) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (family == Family::V6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  _listen = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_listen < 0) throw std::runtime_error("socket failed");
  if (::bind(_listen, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      ::listen(_listen, backlog) != 0) {
    ::close(_listen);
    throw std::runtime_error("bind/listen failed");
  }
  getsockname(_listen, reinterpret_cast<sockaddr*>(&storage), &len);
  _port = ntohs(family == Family::V6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

ScriptedServer::~ScriptedServer() {
  closePeer();
  if (_listen >= 0) ::close(_listen);
}

bool ScriptedServer::accept(std::chrono::milliseconds limit) {
  pollfd p{_listen, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  closePeer();
  _peer = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
  _stream.clear();
  _flags.clear();
  _recorder.packets.clear();
  _reader = IOHandler(nullptr, &_recorder);
  return _peer >= 0;
}

void ScriptedServer::sendRaw(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(_peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void ScriptedServer::sendPacket(const Packet& packet, int32_t threshold) {
  sendRaw(IOHandler::encodeFrame(packet, threshold));
}

std::optional<Packet> ScriptedServer::readPacket(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!_recorder.packets.empty()) {
      Packet p = std::move(_recorder.packets.front());
      _recorder.packets.pop_front();
      return p;
    }
    // A whole frame in the stream: note its flag and decode it.
    if (_stream.size() >= 5) {
      const uint32_t n = (uint32_t{_stream[1]} << 24) | (uint32_t{_stream[2]} << 16) |
                         (uint32_t{_stream[3]} << 8) | uint32_t{_stream[4]};
      if (_stream.size() >= 5 + size_t{n}) {
        _flags.push_back(_stream[0]);
        _reader.onDataRead(std::span<const uint8_t>(_stream.data(), 5 + size_t{n}));
        _stream.erase(_stream.begin(), _stream.begin() + 5 + static_cast<std::ptrdiff_t>(n));
        continue;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || _peer < 0) return std::nullopt;
    pollfd p{_peer, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    uint8_t buffer[4096];
    const ssize_t n = ::recv(_peer, buffer, sizeof(buffer), 0);
    if (n <= 0) return std::nullopt;
    _stream.insert(_stream.end(), buffer, buffer + n);
  }
}

bool ScriptedServer::peerClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (_peer >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{_peer, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buffer[4096];
    const ssize_t n = ::recv(_peer, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
    _stream.insert(_stream.end(), buffer, buffer + n);
  }
  return true;
}

void ScriptedServer::closePeer() {
  if (_peer >= 0) ::close(_peer);
  _peer = -1;
}

void DropRecord::add(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(_lock);
  _threads.push_back(thread);
}

size_t DropRecord::count() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _threads.size();
}

std::vector<std::thread::id> DropRecord::threads() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _threads;
}

std::shared_ptr<void> DropWitness(std::shared_ptr<DropRecord> record) {
  struct Witness {
    std::shared_ptr<DropRecord> record;
    ~Witness() {
      if (record) record->add(std::this_thread::get_id());
    }
  };
  auto witness = std::make_shared<Witness>();
  witness->record = std::move(record);
  return witness;
}

Packet MakePacket(uint8_t action, std::shared_ptr<ITObject> parameters) {
  Packet p;
  p.actionID = action;
  p.parameters = std::move(parameters);
  return p;
}

common::Bytes NullBombFrame(int arrays) {
  ByteArray doc;
  auto key = [&](const char* name, uint8_t type) {
    doc.writeString(name);
    doc.writeByte(type);
  };
  doc.writeByte(0x0B);
  doc.writeShort(2);
  key("a", 0x02);
  doc.writeByte(SystemController::ACTION_EVENT_CMD);
  key("p", 0x0B);
  doc.writeShort(2);
  key(SystemController::REQUEST_CMD, 0x08);
  doc.writeString("bomb");
  key(SystemController::REQUEST_PARM, 0x0B);
  doc.writeShort(1);
  key("n", 0x0A);
  doc.writeShort(static_cast<int16_t>(arrays));
  const common::Bytes nulls(32767, 0x00);
  for (int i = 0; i < arrays; ++i) {
    doc.writeByte(0x0A);
    doc.writeShort(32767);
    doc.writeBytes(nulls);
  }
  doc.compress();
  ByteArray frame;
  frame.writeByte(0x01);
  frame.writeInt(doc.length());
  frame.writeBytes(doc.bytes());
  return frame.takeBytes();
}

}  // namespace nimbra::client::testing
