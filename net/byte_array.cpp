#include "net/byte_array.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "common/errors.h"

namespace nimbra::client {
namespace {

constexpr int kZlibLevel = 9;
constexpr int kZlibWindowBits = 15;  // zlib header and Adler-32, 32 KiB window
constexpr int kZlibMemLevel = 8;

// Whether none of the bytes has its high bit set.
bool IsAscii(const uint8_t* p, size_t n) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    high |= word;
  }
  for (; i < n; ++i) high |= p[i];
  return (high & 0x8080808080808080ULL) == 0;
}

// Appends `text` to `out` with every ill-formed sequence replaced by U+FFFD,
// one replacement per maximal ill-formed subpart (as decoders that follow
// the Unicode recommendation do).
void AppendReplacingInvalidUtf8(std::string_view text, std::string& out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    size_t good = 1;
    while (good <= need && i + good < text.size()) {
      const auto b = static_cast<uint8_t>(text[i + good]);
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (need != 0 && good == need + 1) {
      out.append(text.substr(i, good));
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
}

[[noreturn]] void ThrowZlib(const z_stream& zs, int rc, const char* fallback) {
  std::string message = zs.msg != nullptr ? zs.msg : fallback;
  if (rc == Z_MEM_ERROR) message = "out of memory";
  throw common::InvalidDataException(message);
}

// Setting up a level-9 deflate state costs far more than compressing a
// message: each thread keeps one and resets it for the next buffer, which
// gives the same output as a fresh one.
class Deflater {
 public:
  ~Deflater() {
    if (_ready) deflateEnd(&_zs);
  }
  z_stream& next() {
    if (_ready) {
      if (deflateReset(&_zs) == Z_OK) return _zs;
      deflateEnd(&_zs);  // a state that cannot be reset is set up anew
      _ready = false;
    }
    _zs = z_stream{};
    const int rc = deflateInit2(&_zs, kZlibLevel, Z_DEFLATED, kZlibWindowBits, kZlibMemLevel,
                                Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) ThrowZlib(_zs, rc, "deflate initialisation failed");
    _ready = true;
    return _zs;
  }

 private:
  z_stream _zs{};
  bool _ready = false;
};

z_stream& ThreadDeflater() {
  thread_local Deflater deflater;
  return deflater.next();
}

}  // namespace

common::Bytes ByteArray::takeBytes() {
  common::Bytes out = std::move(buffer);
  buffer.clear();
  return out;
}

int32_t ByteArray::bytesAvailable() const {
  if (_position < 0 || _position > length()) return 0;
  return length() - _position;
}

void ByteArray::_writeBigEndian(uint64_t value, size_t width) {
  uint8_t image[8];
  for (size_t i = 0; i < width; ++i) {
    image[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  }
  buffer.insert(buffer.end(), image, image + width);
}

void ByteArray::writeShort(int16_t value) { _writeBigEndian(static_cast<uint16_t>(value), 2); }
void ByteArray::writeUShort(uint16_t value) { _writeBigEndian(value, 2); }
void ByteArray::writeInt(int32_t value) { _writeBigEndian(static_cast<uint32_t>(value), 4); }
void ByteArray::writeLong(int64_t value) { _writeBigEndian(static_cast<uint64_t>(value), 8); }
void ByteArray::writeFloat(float value) { _writeBigEndian(std::bit_cast<uint32_t>(value), 4); }
void ByteArray::writeDouble(double value) { _writeBigEndian(std::bit_cast<uint64_t>(value), 8); }

void ByteArray::writeBytes(std::span<const uint8_t> bytes) {
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

void ByteArray::writeBytes(std::span<const uint8_t> bytes, int32_t offset, int32_t count) {
  if (offset < 0 || count < 0 ||
      static_cast<size_t>(offset) + static_cast<size_t>(count) > bytes.size()) {
    throw common::ArgumentOutOfRangeException(
        "Offset and length were out of bounds for the array.");
  }
  writeBytes(bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(count)));
}

void ByteArray::writeString(std::string_view text) {
  if (text.size() > std::numeric_limits<uint16_t>::max()) {
    throw common::OverflowException("Arithmetic operation resulted in an overflow.");
  }
  writeUShort(static_cast<uint16_t>(text.size()));
  writeBytes(common::AsBytes(text));
}

const uint8_t* ByteArray::_consume(size_t count) {
  // Compared in 64 bits so a huge count cannot wrap around the check.
  if (_position < 0 ||
      static_cast<uint64_t>(_position) + count > static_cast<uint64_t>(buffer.size())) {
    throw common::EndOfStreamException("Unable to read beyond the end of the stream.");
  }
  const uint8_t* at = buffer.data() + _position;
  _position += static_cast<int32_t>(count);
  return at;
}

uint64_t ByteArray::_readBigEndian(size_t width) {
  const uint8_t* at = _consume(width);
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | at[i];
  return value;
}

uint8_t ByteArray::readByte() { return *_consume(1); }
int16_t ByteArray::readShort() { return static_cast<int16_t>(_readBigEndian(2)); }
uint16_t ByteArray::readUShort() { return static_cast<uint16_t>(_readBigEndian(2)); }
int32_t ByteArray::readInt() { return static_cast<int32_t>(_readBigEndian(4)); }
int64_t ByteArray::readLong() { return static_cast<int64_t>(_readBigEndian(8)); }
float ByteArray::readFloat() {
  return std::bit_cast<float>(static_cast<uint32_t>(_readBigEndian(4)));
}
double ByteArray::readDouble() { return std::bit_cast<double>(_readBigEndian(8)); }

common::Bytes ByteArray::readBytes(int32_t count) {
  if (count < 0) {
    throw common::ArgumentOutOfRangeException("Non-negative number required.");
  }
  const uint8_t* at = _consume(static_cast<size_t>(count));
  return common::Bytes(at, at + count);
}

std::string ByteArray::readString() {
  // The count is read first; when the text is short the position rewinds so
  // a failed read consumes nothing.
  const int32_t start = _position;
  const uint16_t count = readUShort();
  const uint8_t* at;
  try {
    at = _consume(count);
  } catch (...) {
    _position = start;
    throw;
  }
  const std::string_view raw(reinterpret_cast<const char*>(at), count);
  // Keys and most texts are ASCII; OR-ing the bytes, eight at a time, is far
  // cheaper than a full validation.
  if (IsAscii(at, count) || common::IsValidUtf8(raw)) return std::string(raw);
  std::string text;
  text.reserve(raw.size() + 8);
  AppendReplacingInvalidUtf8(raw, text);
  return text;
}

void ByteArray::compress() {
  z_stream& zs = ThreadDeflater();
  common::Bytes out(deflateBound(&zs, static_cast<uLong>(buffer.size())));
  zs.next_in = buffer.data();
  zs.avail_in = static_cast<uInt>(buffer.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) ThrowZlib(zs, rc, "deflate failed");
  out.resize(zs.total_out);
  buffer = std::move(out);
  _position = 0;
}

void ByteArray::uncompress() { uncompress(MAX_INFLATED_LENGTH); }

void ByteArray::uncompress(size_t maxLength) {
  z_stream zs{};
  int rc = inflateInit2(&zs, kZlibWindowBits);
  if (rc != Z_OK) ThrowZlib(zs, rc, "inflate initialisation failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  // The content must stay intact on failure, so inflate into a new array.
  common::Bytes out(std::min(std::clamp<size_t>(buffer.size() * 4, 256, 1 << 20), maxLength + 1));
  zs.next_in = buffer.data();
  zs.avail_in = static_cast<uInt>(buffer.size());
  for (;;) {
    if (zs.total_out == out.size()) {
      // One byte of room past the bound tells a stream of exactly the
      // bound from a longer one.
      if (out.size() > maxLength) {
        throw InflatedTooLargeException();
      }
      out.resize(std::min(out.size() * 2, maxLength + 1));
    }
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      throw common::InvalidDataException("unexpected end of zlib stream");
    }
    if (rc == Z_NEED_DICT) {
      throw common::InvalidDataException("zlib stream needs a preset dictionary");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) ThrowZlib(zs, rc, "inflate failed");
  }
  if (zs.total_out > maxLength) throw InflatedTooLargeException();
  out.resize(zs.total_out);
  buffer = std::move(out);
  _position = 0;
}

common::Bytes ByteArray::reverseOrder(std::span<const uint8_t> bytes) {
  return common::Bytes(bytes.rbegin(), bytes.rend());
}

}  // namespace nimbra::client
