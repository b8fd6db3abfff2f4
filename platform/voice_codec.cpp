/*
 * Turns voice samples into the bytes sent over the wire and back. Outgoing audio goes through
 * EncodeSamples and then RawDeflate; incoming data takes the reverse path, RawInflate and then
 * DecodeSamples. The functions share no state, and each zlib stream lives within one call. zlib
 * failures surface as exceptions, thrown after the stream has been ended.
 */
#include "platform/voice_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/errors.h"

namespace roomshell::voice_codec {

namespace {

constexpr int kRawWindowBits = -15;  // negative: no zlib header or trailer
constexpr float kScale = 32767.0f;

// zlib counts in uInt; feed it at most this much per call.
constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max();

}  // namespace

// Two bytes per sample, low byte first whatever the host's byte order. For example 0.5 scales to
// 16383.5, truncates to 16383 (0x3FFF) and is stored as FF 3F.
common::Bytes EncodeSamples(std::span<const float> samples) {
  common::Bytes out(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const float s = std::clamp(samples[i], -1.0f, 1.0f);
    // A NaN compares false on both sides and would survive clamp.
    const auto v = static_cast<int16_t>(s == s ? s * kScale : 0.0f);
    const auto u = static_cast<uint16_t>(v);
    out[2 * i] = static_cast<uint8_t>(u & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return out;
}

std::vector<float> DecodeSamples(std::span<const uint8_t> block) {
  std::vector<float> out(block.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Going through uint16_t and then int16_t restores the sign: bytes 01 80 give 0x8001, which is
    // -32767 and decodes to -1.0.
    const auto u = static_cast<uint16_t>(block[2 * i] | (block[2 * i + 1] << 8));
    out[i] = static_cast<float>(static_cast<int16_t>(u)) / kScale;
  }
  return out;
}

common::Bytes RawDeflate(std::span<const uint8_t> data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw common::InvalidOperationException("deflate could not start");
  }
  // deflateBound covers the worst case for these stream settings, so a single Z_FINISH call can
  // complete without an output loop.
  common::Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  // Ended before rc is checked, so the throw below does not leak zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw common::InvalidOperationException("deflate did not finish");
  out.resize(written);
  return out;
}

common::Bytes RawInflate(std::span<const uint8_t> data, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, kRawWindowBits) != Z_OK) {
    throw common::InvalidOperationException("inflate could not start");
  }
  common::Bytes out;
  uint8_t buffer[16384];
  size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Refill only once zlib has consumed the previous chunk; replacing next_in earlier would lose
    // input.
    if (zs.avail_in == 0 && offset < data.size()) {
      const size_t n = std::min(kMaxChunk, data.size() - offset);
      zs.next_in = const_cast<Bytef*>(data.data() + offset);
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buffer - zs.avail_out;
    // Input that runs out before the final block lands here too: with nothing left to read or
    // write, inflate returns Z_BUF_ERROR, so truncated or empty data throws instead of looping.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw common::InvalidDataException("voice data is not a complete raw DEFLATE stream");
    }
    // Checked before appending, so out never grows past limit; output of exactly limit bytes is
    // accepted.
    if (out.size() + produced > limit) {
      inflateEnd(&zs);
      throw common::InvalidDataException("voice data inflates beyond " + std::to_string(limit) +
                                         " bytes");
    }
    out.insert(out.end(), buffer, buffer + produced);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace roomshell::voice_codec
