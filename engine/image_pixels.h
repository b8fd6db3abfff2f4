// ImagePixels: an image decoded from PNG or JPEG bytes into a plain pixel
// buffer, rows top to bottom, RGB24 (3 bytes a pixel) or RGBA32 (4 bytes).
// A PNG with an alpha channel or a palette transparency keeps its alpha;
// everything else decodes to RGB24.
//
// Decode never trusts the header: truncated or corrupt data, an unknown
// signature, and images wider or taller than kMaxSide or larger than
// kMaxPixels throw common::InvalidDataException with a message saying which
// check failed, so a hostile bundle cannot make it allocate gigabytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/encoding.h"

namespace engine {

enum class PixelFormat : uint8_t { RGB24 = 3, RGBA32 = 4 };

enum class ImageCodec : uint8_t { None, Png, Jpeg };

struct ImagePixels {
  static constexpr int kMaxSide = 16384;
  static constexpr int64_t kMaxPixels = 64LL * 1024 * 1024;

  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::RGB24;
  common::Bytes pixels;  // width * height * BytesPerPixel()

  int BytesPerPixel() const { return static_cast<int>(format); }

  // The codec whose signature `data` starts with, or None.
  static ImageCodec Sniff(std::span<const uint8_t> data);
  // Decodes PNG or JPEG bytes (told apart by their signature).
  static ImagePixels Decode(std::span<const uint8_t> data);
};

}  // namespace engine
