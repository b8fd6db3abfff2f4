// Shared by the network client's tests: a log capture, a main-thread pump
// and a scripted TCP peer on loopback that speaks the client's framing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "net/io_handler.h"
#include "net/logger.h"
#include "net/packet.h"

namespace nimbra::client::testing {

// Captures every network log line (level, line without the stamp) while
// alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::pair<LoggerLevel, std::string>> lines() const;
  // Whether some line at `level` contains `text`.
  bool contains(LoggerLevel level, const std::string& text) const;
  int count(LoggerLevel level, const std::string& text) const;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

// Polls the client registry (the main thread's per-frame work) until
// `done` holds; false if it did not within the limit (a guard against a
// hang, not a timing assertion).
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// Polls the registry for a while, for checks that something does not happen.
void PumpFor(std::chrono::milliseconds duration);

// Restores the network settings and empties the registry.
void ResetNetworkState();

// A listening socket on the loopback address (127.0.0.1, or ::1) with an
// ephemeral port, accepting one peer at a time; reads and writes frames with
// the client's own framer.
class ScriptedServer {
 public:
  enum class Family { V4, V6 };
  // Throws std::runtime_error when the loopback address cannot be bound.
  explicit ScriptedServer(int backlog = 8, Family family = Family::V4);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return _port; }
  std::string address() const {
    return (_family == Family::V6 ? "[::1]:" : "127.0.0.1:") + std::to_string(_port);
  }

  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void sendRaw(std::span<const uint8_t> bytes);
  void sendPacket(const Packet& packet, int32_t threshold = 1 << 30);
  // The next packet from the peer (with its frame's flag byte), or nullopt
  // when none came within the limit or the peer closed.
  std::optional<Packet> readPacket(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The flag bytes of the frames read so far, in order.
  std::vector<uint8_t> flags() const { return _flags; }
  void closePeer();
  // Whether the peer closed its side (reads return end of stream).
  bool peerClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  class Recorder : public IPacketHandler {
   public:
    void handlePacket(Packet& packet) override { packets.push_back(packet); }
    std::deque<Packet> packets;
  };

  Family _family;
  int _listen = -1;
  int _peer = -1;
  uint16_t _port = 0;
  Recorder _recorder;
  IOHandler _reader{nullptr, &_recorder};
  std::vector<uint8_t> _flags;
  common::Bytes _stream;  // received bytes not yet split into frames
};

// Where the owned objects of messages went: each DropWitness records the
// thread that destroyed it.
class DropRecord {
 public:
  void add(std::thread::id thread);
  size_t count() const;
  // The threads, in order of the drops.
  std::vector<std::thread::id> threads() const;

 private:
  mutable std::mutex _lock;
  std::vector<std::thread::id> _threads;
};
// An object for Message::data that reports its destruction to `record`.
std::shared_ptr<void> DropWitness(std::shared_ptr<DropRecord> record);

// A packet with the given action and parameters.
Packet MakePacket(uint8_t action, std::shared_ptr<ITObject> parameters = nullptr);

// The compressed frame of an event whose parameters hold `arrays` arrays of
// 32767 NULL values each: some 32 KB of document per array, about 35 bytes
// once compressed. 1862 arrays make a frame of 69 KB that decodes to 61
// million values.
common::Bytes NullBombFrame(int arrays);

}  // namespace nimbra::client::testing
