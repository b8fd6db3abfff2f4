// The wire form of a voice message, as the voice service stores and serves
// it: one channel of signed 16-bit little-endian samples in time order, no
// header, the whole block compressed in one piece as raw DEFLATE (no zlib
// or gzip header, no checksum).
//
// A float sample becomes sample * 32767 truncated toward zero; a 16-bit
// sample becomes value / 32767. Samples outside -1..1 are clamped first, so
// a loud input cannot wrap around to the opposite sign.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/encoding.h"

namespace roomshell::voice_codec {

// Largest message inflated: far beyond the longest recording (20 s at
// 8000 samples of 2 bytes is 320,000 bytes), small enough that a hostile
// body cannot exhaust memory.
inline constexpr size_t kMaxInflatedBytes = 16u << 20;

common::Bytes EncodeSamples(std::span<const float> samples);
// A trailing odd byte is ignored.
std::vector<float> DecodeSamples(std::span<const uint8_t> block);

common::Bytes RawDeflate(std::span<const uint8_t> data);
// Throws InvalidDataException for data that is not a complete raw DEFLATE
// stream or inflates to more than `limit` bytes.
common::Bytes RawInflate(std::span<const uint8_t> data, size_t limit = kMaxInflatedBytes);

}  // namespace roomshell::voice_codec
