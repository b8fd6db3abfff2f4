// ByteArray: the growable big-endian byte buffer every byte of the network
// client passes through (typed documents, frames, HTTP bodies), also used by
// the resource manager to read its asset configuration.
//
// Writes always append at the end and never move the read position; reads
// consume from the read position and throw common::EndOfStreamException when
// fewer bytes remain than they need (the position is then left unchanged).
// Strings are UTF-8 with an unsigned 16-bit big-endian byte count. length()
// and bytes() always show exactly the bytes written; growth is amortised.
//
// compress()/uncompress() replace the whole content by its zlib form
// (level 9, 15-bit window) and back. Not synchronised: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/errors.h"

namespace nimbra::client {

// A zlib stream that inflates past the bound it was given.
class InflatedTooLargeException : public common::InvalidDataException {
 public:
  InflatedTooLargeException() : common::InvalidDataException("inflated data too large") {}
  const char* TypeName() const noexcept override { return "InvalidDataException"; }
};

class ByteArray {
 public:
  ByteArray() = default;
  // Adopts `bytes` as the content (moved, not copied); position 0.
  explicit ByteArray(common::Bytes bytes) : buffer(std::move(bytes)) {}

  // The content itself. Replacing it keeps the position as it was.
  const common::Bytes& bytes() const { return buffer; }
  void setBytes(common::Bytes bytes) { buffer = std::move(bytes); }
  // Hands the content over to the caller and leaves this buffer empty.
  common::Bytes takeBytes();

  int32_t length() const { return static_cast<int32_t>(buffer.size()); }
  // May be set anywhere, also outside the content.
  int32_t position() const { return _position; }
  void setPosition(int32_t position) { _position = position; }
  // Bytes from the position to the end; 0 when the position is outside.
  int32_t bytesAvailable() const;

  void writeByte(uint8_t value) { buffer.push_back(value); }
  void writeBool(bool value) { buffer.push_back(value ? 1 : 0); }
  void writeShort(int16_t value);
  void writeUShort(uint16_t value);
  void writeInt(int32_t value);
  void writeLong(int64_t value);
  void writeFloat(float value);
  void writeDouble(double value);
  void writeBytes(std::span<const uint8_t> bytes);
  // Appends `count` bytes of `bytes` from `offset`; a range outside the
  // array throws common::ArgumentOutOfRangeException and appends nothing.
  void writeBytes(std::span<const uint8_t> bytes, int32_t offset, int32_t count);
  // Empty text writes 00 00. More than 65535 UTF-8 bytes throws
  // common::OverflowException and appends nothing.
  void writeString(std::string_view text);
  // A null text is written like the empty one.
  void writeString(std::nullptr_t) { writeUShort(0); }

  uint8_t readByte();
  // True only for the byte 0x01.
  bool readBool() { return readByte() == 1; }
  int16_t readShort();
  uint16_t readUShort();
  int32_t readInt();
  int64_t readLong();
  float readFloat();
  double readDouble();
  // A negative count throws common::ArgumentOutOfRangeException.
  common::Bytes readBytes(int32_t count);
  // A count of 0 yields "". Malformed UTF-8 is decoded with U+FFFD in place
  // of each bad sequence, so every text that leaves here is valid UTF-8.
  std::string readString();

  // Whole content (from index 0, whatever the position) to its zlib form;
  // the position becomes 0.
  void compress();
  // Whole content from a zlib stream (header and Adler-32 checked); the
  // position becomes 0. Bad data throws common::InvalidDataException with
  // the codec's message and leaves the content unchanged, and so does a
  // stream that inflates past MAX_INFLATED_LENGTH (or `maxLength`), with
  // InflatedTooLargeException.
  void uncompress();
  void uncompress(size_t maxLength);

  // The most bytes uncompress() produces. Deflate expands up to about 1032
  // times, so without a bound a frame or HTTP body of a few megabytes from
  // a hostile server could make the client allocate gigabytes.
  static constexpr size_t MAX_INFLATED_LENGTH = size_t{64} << 20;

  static common::Bytes reverseOrder(std::span<const uint8_t> bytes);

 private:
  // The next `count` bytes at the position, which advances past them.
  const uint8_t* _consume(size_t count);
  uint64_t _readBigEndian(size_t width);
  void _writeBigEndian(uint64_t value, size_t width);

  common::Bytes buffer;
  int32_t _position = 0;
};

}  // namespace nimbra::client
