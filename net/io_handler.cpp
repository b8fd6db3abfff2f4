#include "net/io_handler.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/errors.h"
#include "net/action_queue.h"
#include "net/i_socket.h"
#include "net/logger.h"
#include "net/net_manager.h"
#include "net/socket_engine.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"

namespace nimbra::client {

namespace {

// The pending buffer is reserved up to this much from the length field
// alone; a larger announced frame grows as its bytes really arrive, so a
// hostile length costs nothing until it is backed by data.
constexpr int32_t kMaxUpfrontReserve = 1 << 20;

// Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more does not
// overflow a signed int. 00 00 01 2C gives 300; FF FF FF FF gives -1, which _setExpectedLength()
// refuses.
int32_t ReadBigEndianInt(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

}  // namespace

IOHandler::IOHandler(SocketEngine* engine, IPacketHandler* controller)
    : _engine(engine), _controller(controller), _maxFrameBytes(NetManager::maxFrameBytes()) {}

void IOHandler::setMaxFrameBytes(int32_t bytes) {
  _maxFrameBytes = bytes > 0 ? bytes : NetManager::DEFAULT_MAX_FRAME_BYTES;
}

common::Bytes IOHandler::encodeFrame(const Packet& packet, int32_t compressionThreshold) {
  TObject payload;
  payload.putByte(ACTION_ID, packet.actionID);
  if (packet.parameters) payload.putTObject(PARAM_ID, packet.parameters);
  ByteArray body = TDataSerializer::me().object2Binary(payload);
  uint8_t flags = 0x00;
  // Strictly greater: a body of exactly the threshold length goes out plain.
  if (body.length() > compressionThreshold) {
    body.compress();
    flags = 0x01;
  }
  const common::Bytes& bytes = body.bytes();
  // Taken after compression, because the length field counts the bytes on the wire, not the
  // original body.
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  common::Bytes frame;
  frame.reserve(bytes.size() + 5);
  frame.push_back(flags);
  frame.push_back(static_cast<uint8_t>(n >> 24));
  frame.push_back(static_cast<uint8_t>(n >> 16));
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.push_back(static_cast<uint8_t>(n));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return frame;
}

void IOHandler::onDataWrite(const Packet& packet) {
  if (_engine == nullptr) return;
  // The threshold is loaded for each packet, so a change applies from the next frame on.
  common::Bytes frame = encodeFrame(packet, _engine->protocolCompression.load());
  ISocket& socket = _engine->socket();
  if (!socket.isConnected()) return;
  socket.send(frame);
}

void IOHandler::onDataRead(ByteArray& chunk) {
  chunk.setPosition(0);
  onDataRead(std::span<const uint8_t>(chunk.bytes()));
}

void IOHandler::onDataRead(std::span<const uint8_t> chunk) {
  // A zero-length payload is complete as soon as its length is known, so
  // WAIT_DATA runs once more even when the chunk is used up.
  while (!chunk.empty() || (_readState == PacketReadState::WAIT_DATA &&
                            static_cast<int64_t>(_buffer.size()) >= _expectedLength)) {
    switch (_readState) {
      case PacketReadState::WAIT_NEW_PACKET:
        chunk = _handleNewPacket(chunk);
        break;
      case PacketReadState::WAIT_DATA_SIZE:
        chunk = _handleDataSize(chunk);
        break;
      case PacketReadState::WAIT_DATA_SIZE_FRAGMENT:
        chunk = _handleDataSizeFragment(chunk);
        break;
      case PacketReadState::WAIT_DATA:
        chunk = _handleData(chunk);
        break;
      case PacketReadState::INVALID_DATA:
        chunk = _handleInvalidData(chunk);
        break;
    }
  }
}

// Besides dropping pending bytes, this gives _buffer a known empty state after _dispatch() has
// moved from it.
void IOHandler::_startPending() { _buffer = common::Bytes(); }

// Both checks come before any field changes. Zero is valid and leads to a frame that completes
// without further input.
void IOHandler::_setExpectedLength(int32_t length) {
  if (length < 0) {
    throw common::InvalidDataException("Invalid packet length: " + std::to_string(length));
  }
  // Refused on the length alone: a peer cannot make the reader hold more
  // than the limit, however much it goes on to send.
  if (length > _maxFrameBytes) {
    throw common::InvalidDataException("Frame of " + std::to_string(length) +
                                       " bytes exceeds the limit of " +
                                       std::to_string(_maxFrameBytes) + " bytes");
  }
  _expectedLength = length;
  // A 5,000,000-byte frame, if the limit allows it, reserves only 1,048,576 bytes here.
  _buffer.reserve(static_cast<size_t>(std::min(length, kMaxUpfrontReserve)));
  _readState = PacketReadState::WAIT_DATA;
}

IOHandler::Chunk IOHandler::_handleNewPacket(Chunk chunk) {
  _startPending();
  _compressed = chunk[0] != 0;
  _readState = PacketReadState::WAIT_DATA_SIZE;
  return chunk.subspan(1);
}

IOHandler::Chunk IOHandler::_handleDataSize(Chunk chunk) {
  // With the whole length in the chunk it is read in place, and _buffer stays empty for the
  // payload.
  if (chunk.size() >= static_cast<size_t>(INT_BYTE_SIZE)) {
    _setExpectedLength(ReadBigEndianInt(chunk.data()));
    return chunk.subspan(INT_BYTE_SIZE);
  }
  // One to three length bytes are parked in _buffer, which holds no payload yet.
  _buffer.insert(_buffer.end(), chunk.begin(), chunk.end());
  _readState = PacketReadState::WAIT_DATA_SIZE_FRAGMENT;
  return {};
}

IOHandler::Chunk IOHandler::_handleDataSizeFragment(Chunk chunk) {
  // With one length byte parked, three are missing. A two-byte chunk is then stored whole and the
  // state stays; one more byte completes the length.
  const size_t missing = INT_BYTE_SIZE - _buffer.size();
  if (chunk.size() < missing) {
    _buffer.insert(_buffer.end(), chunk.begin(), chunk.end());
    return {};
  }
  _buffer.insert(_buffer.end(), chunk.begin(),
                 chunk.begin() + static_cast<std::ptrdiff_t>(missing));
  const int32_t length = ReadBigEndianInt(_buffer.data());
  // The parked length bytes must go before the payload starts, or _handleData() would count them
  // as its first four bytes.
  _startPending();
  _setExpectedLength(length);
  return chunk.subspan(missing);
}

IOHandler::Chunk IOHandler::_handleData(Chunk chunk) {
  const size_t missing = static_cast<size_t>(_expectedLength) - _buffer.size();
  if (chunk.size() < missing) {
    _buffer.insert(_buffer.end(), chunk.begin(), chunk.end());
    return {};
  }
  _buffer.insert(_buffer.end(), chunk.begin(),
                 chunk.begin() + static_cast<std::ptrdiff_t>(missing));
  try {
    _dispatch();
  } catch (const DecodeBudgetException&) {
    // A frame built to take far more memory than it is long: the peer is
    // hostile, not merely wrong, and the connection ends.
    _readState = PacketReadState::WAIT_NEW_PACKET;
    _startPending();
    throw;
  } catch (const ActionQueueFullException&) {
    // A flood: the peer sends faster than the game takes its messages.
    _readState = PacketReadState::WAIT_NEW_PACKET;
    _startPending();
    throw;
  } catch (const std::exception& e) {
    Logger::error("Error handling data ", e);
    // Go back to where this step started and skip the frame's bytes from
    // there, so the next frame in the stream is read normally.
    _skipBytes = static_cast<int32_t>(missing);
    _readState = PacketReadState::INVALID_DATA;
    _startPending();
    return chunk;
  }
  _readState = PacketReadState::WAIT_NEW_PACKET;
  return chunk.subspan(missing);
}

IOHandler::Chunk IOHandler::_handleInvalidData(Chunk chunk) {
  // Happens when an empty payload failed: the next byte already belongs to a new frame, so the
  // chunk is returned untouched.
  if (_skipBytes == 0) {
    _readState = PacketReadState::WAIT_NEW_PACKET;
    return chunk;
  }
  const size_t skip = std::min(static_cast<size_t>(_skipBytes), chunk.size());
  _skipBytes -= static_cast<int32_t>(skip);
  if (_skipBytes == 0) _readState = PacketReadState::WAIT_NEW_PACKET;
  return chunk.subspan(skip);
}

void IOHandler::_dispatch() {
  ByteArray payload(std::move(_buffer));
  _startPending();
  // Counted as received: a compressed frame gets the budget of its
  // compressed size, however far it inflates.
  const size_t budget =
      TDataSerializer::decodeBudget(static_cast<size_t>(payload.length()), _limits.allowance);
  if (_compressed) {
    try {
      payload.uncompress(_limits.inflatedBytes);
    } catch (const InflatedTooLargeException& e) {
      if (!_limits.overInflationEnds) throw;
      throw DecodeBudgetException("Can't decode the document. It inflates past " +
                                  std::to_string(_limits.inflatedBytes) + " bytes");
    }
  }
  std::shared_ptr<ITObject> document = TDataSerializer::me().binary2Object(payload, budget);
  if (document->isNull(ACTION_ID)) {
    throw common::InvalidDataException("Request rejected: No Action ID in request!");
  }
  Packet packet;
  packet.actionID = document->getByte(ACTION_ID);
  packet.parameters = document->getTObject(PARAM_ID);
  if (_controller != nullptr) _controller->handlePacket(packet);
}

}  // namespace nimbra::client
