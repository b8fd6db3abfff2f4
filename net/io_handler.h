// IOHandler: the framing layer of a TCP connection. A frame is a flag byte
// (0x01 compressed, any non-zero value read as compressed), a big-endian
// signed 32-bit payload length and the payload: the binary document of
// {"a": action id as BYTE, "p": parameters as TOBJECT, omitted when none},
// zlib-compressed when longer than the engine's compression threshold.
//
// onDataRead() reassembles frames from chunks of any size and split on the
// reader thread and hands each decoded Packet to the packet handler. A frame
// that fails to inflate, decode or dispatch is logged ("Error handling data
// ") and skipped; the stream goes on with the next frame. A negative length
// cannot be resynchronised, and a length above the frame limit
// (NetManager::MaxFrameBytes when the handler is made, or setMaxFrameBytes)
// is refused before a byte of its payload is kept: both throw
// common::InvalidDataException, which the reader turns into a receive
// failure that ends the connection. So does a frame whose document builds
// more than its decode budget (TDataSerializer::decodeBudget of the frame's
// bytes as received, compressed or not): DecodeBudgetException, and a
// frame whose message the engine's queue refuses (ActionQueueFullException).
// A reader of peers that must prove themselves first (a server's connections
// before login) may take tighter DecodeLimits: a smaller inflation bound and
// budget allowance, with a frame that inflates past the bound ending the
// connection (as for the budget) rather than being skipped.
//
// onDataWrite() may run on several threads at once: each frame is built in
// its own buffer and the socket writes whole frames one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/encoding.h"
#include "net/byte_array.h"
#include "net/packet.h"
#include "net/t_data_serializer.h"

namespace nimbra::client {

class SocketEngine;

// Receives each complete incoming packet (the system controller).
class IPacketHandler {
 public:
  virtual ~IPacketHandler() = default;
  virtual void handlePacket(Packet& packet) = 0;
};

enum class PacketReadState {
  WAIT_NEW_PACKET = 0,
  WAIT_DATA_SIZE = 1,
  WAIT_DATA_SIZE_FRAGMENT = 2,
  WAIT_DATA = 3,
  INVALID_DATA = 4,
};

// What decoding one frame may take. The defaults are the client's.
struct DecodeLimits {
  // The most bytes a compressed payload inflates to.
  size_t inflatedBytes = ByteArray::MAX_INFLATED_LENGTH;
  // The fixed part of the decode budget: 4 times the frame's bytes as
  // received plus this.
  size_t allowance = TDataSerializer::kDecodeAllowance;
  // A frame that inflates past inflatedBytes throws DecodeBudgetException
  // (ending the connection) instead of being logged and skipped.
  bool overInflationEnds = false;
};

class IOHandler {
 public:
  static constexpr int32_t INT_BYTE_SIZE = 4;
  static constexpr const char* ACTION_ID = "a";
  static constexpr const char* PARAM_ID = "p";

  // `engine` is needed only for writing; a handler without one only reads.
  IOHandler(SocketEngine* engine, IPacketHandler* controller);

  void onDataRead(ByteArray& chunk);
  void onDataRead(std::span<const uint8_t> chunk);
  // Frames the packet and sends it; dropped silently unless the socket is
  // connected. A failed send is reported by the socket (SendError).
  void onDataWrite(const Packet& packet);

  // The frame of a packet with the given compression threshold.
  static common::Bytes encodeFrame(const Packet& packet, int32_t compressionThreshold);

  PacketReadState readState() const { return _readState; }
  int32_t maxFrameBytes() const { return _maxFrameBytes; }
  // What the frame being read holds in memory so far (what its buffer took).
  size_t pendingBytes() const { return _buffer.capacity(); }
  // Zero or less gives NetManager::DEFAULT_MAX_FRAME_BYTES.
  void setMaxFrameBytes(int32_t bytes);
  // For the frames from the next one on (also from inside the packet
  // handler).
  void setDecodeLimits(const DecodeLimits& limits) { _limits = limits; }

 private:
  using Chunk = std::span<const uint8_t>;

  Chunk _handleNewPacket(Chunk chunk);
  Chunk _handleDataSize(Chunk chunk);
  Chunk _handleDataSizeFragment(Chunk chunk);
  Chunk _handleData(Chunk chunk);
  Chunk _handleInvalidData(Chunk chunk);
  void _dispatch();
  void _startPending();
  void _setExpectedLength(int32_t length);

  int32_t _skipBytes = 0;
  common::Bytes _buffer;  // the pending bytes of the current frame
  int32_t _expectedLength = 0;
  SocketEngine* _engine;
  IPacketHandler* _controller;
  PacketReadState _readState = PacketReadState::WAIT_NEW_PACKET;
  bool _compressed = false;
  int32_t _maxFrameBytes;
  DecodeLimits _limits;
};

}  // namespace nimbra::client
