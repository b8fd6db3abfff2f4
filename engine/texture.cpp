/*
 * Keeps a picture as bytes, bottom row first, and converts to and from float colours in GetPixel
 * and SetPixel. Decoded images enter through FromImage, which flips the rows, and leave through
 * TopDownRows, which flips them back for both encoders. SetPixel, ReadPixels and LoadImage set
 * dirty_, and Apply clears it. After Destroy the buffer is empty while the sides keep their
 * values, so pixel reads and writes test for an empty buffer before computing an offset.
 */
#include "engine/texture.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "engine/screen.h"

namespace engine {
namespace {

uint8_t ToByte(float c) {
  if (!(c > 0)) return 0;  // also NaN
  if (c >= 1) return 255;
  // Adding 0.5 rounds to the nearest byte instead of down: 0.5 gives 127.5 + 0.5 = 128.
  return static_cast<uint8_t>(c * 255.0f + 0.5f);
}

float ToFloat(uint8_t b) { return static_cast<float>(b) / 255.0f; }

Color Lerp(const Color& a, const Color& b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

void CheckSide(int side, const char* name) {
  if (side < 1 || side > ImagePixels::kMaxSide)
    throw common::ArgumentOutOfRangeException(std::string("Texture ") + name + " " +
                                              std::to_string(side) + " is out of range");
}

}  // namespace

Texture::Texture(int width, int height, PixelFormat format, bool mipmaps)
    : width_(width), height_(height), format_(format), mipmaps_(mipmaps) {
  CheckSide(width, "width");
  CheckSide(height, "height");
  // As for a decoded image: sides of the largest size each would make a
  // gigabyte texture that takes seconds to fill.
  if (int64_t{width} * height > ImagePixels::kMaxPixels)
    throw common::ArgumentOutOfRangeException("Texture of " + std::to_string(width) + "x" +
                                              std::to_string(height) + " pixels is larger than " +
                                              std::to_string(ImagePixels::kMaxPixels) + " pixels");
  pixels_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) *
                     static_cast<size_t>(BytesPerPixel()),
                 0);
  if (format_ == PixelFormat::RGBA32) {
    for (size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
  }
}

std::shared_ptr<Texture> Texture::FromImage(const ImagePixels& image) {
  // The constructor runs first because it rejects sides out of range before they enter the row
  // arithmetic. The size check then keeps each memcpy within the source. In a picture 3 rows high,
  // texture row 0 takes image row 2.
  auto texture = std::make_shared<Texture>(image.width, image.height, image.format, false);
  size_t row = static_cast<size_t>(image.width) * static_cast<size_t>(image.BytesPerPixel());
  if (image.pixels.size() != row * static_cast<size_t>(image.height))
    throw common::InvalidDataException("Image pixel buffer does not match its size");
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(texture->pixels_.data() + static_cast<size_t>(y) * row,
                image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * row, row);
  }
  return texture;
}

Color Texture::GetPixel(int x, int y) const {
  if (pixels_.empty()) return Color::Black();
  x = std::clamp(x, 0, width_ - 1);
  y = std::clamp(y, 0, height_ - 1);
  const uint8_t* p = pixels_.data() + Offset(x, y);
  Color c{ToFloat(p[0]), ToFloat(p[1]), ToFloat(p[2]), 1};
  if (format_ == PixelFormat::RGBA32) c.a = ToFloat(p[3]);
  return c;
}

void Texture::SetPixel(int x, int y, Color color) {
  // A write that misses returns before dirty_ is set, so it leaves nothing to apply.
  if (pixels_.empty() || x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* p = pixels_.data() + Offset(x, y);
  p[0] = ToByte(color.r);
  p[1] = ToByte(color.g);
  p[2] = ToByte(color.b);
  if (format_ == PixelFormat::RGBA32) p[3] = ToByte(color.a);
  dirty_ = true;
}

// With width 4, u = 0.3 gives px = 1.2, so columns 1 and 2 mix with weights 0.8 and 0.2. u = 1
// gives 4, clamped to 3, so x0 = 3 and tx = 0; the neighbour x0 + 1 is then outside, and GetPixel
// clamps it back.
Color Texture::GetPixelBilinear(float u, float v) const {
  float px = u * static_cast<float>(width_);
  float py = v * static_cast<float>(height_);
  // Has to come before the clamp, which a NaN would pass through, and converting NaN to int is
  // undefined.
  if (!std::isfinite(px) || !std::isfinite(py)) return GetPixel(0, 0);
  // Clamped first, so the integer conversion below stays in range.
  px = std::clamp(px, 0.0f, static_cast<float>(width_ - 1));
  py = std::clamp(py, 0.0f, static_cast<float>(height_ - 1));
  float fx0 = std::floor(px), fy0 = std::floor(py);
  int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
  float tx = px - fx0, ty = py - fy0;
  Color bottom = Lerp(GetPixel(x0, y0), GetPixel(x0 + 1, y0), tx);
  Color top = Lerp(GetPixel(x0, y0 + 1), GetPixel(x0 + 1, y0 + 1), tx);
  return Lerp(bottom, top, ty);
}

void Texture::Apply() {
  dirty_ = false;
  ++apply_count_;
}

void Texture::ReadPixels(int x, int y, int width, int height, int dest_x, int dest_y) {
  if (pixels_.empty()) return;
  const Texture& screen = Screen::framebuffer();
  // Clip the rectangle to the screen, then to this texture.
  int x0 = std::clamp(x, 0, screen.width()), y0 = std::clamp(y, 0, screen.height());
  // Summed in 64 bits because x + width can exceed int. With x0 as the lower bound, a negative
  // width or a rectangle off the screen gives an empty range. For x = -10, width = 100 and dest_x
  // = 0 on a wide enough screen, sx runs from 0 to 89 and lands on columns 10 to 99.
  int x1 = static_cast<int>(std::clamp<int64_t>(int64_t{x} + width, x0, screen.width()));
  int y1 = static_cast<int>(std::clamp<int64_t>(int64_t{y} + height, y0, screen.height()));
  for (int sy = y0; sy < y1; ++sy) {
    int64_t ty = int64_t{dest_y} + (sy - y);
    if (ty < 0 || ty >= height_) continue;
    for (int sx = x0; sx < x1; ++sx) {
      int64_t tx = int64_t{dest_x} + (sx - x);
      if (tx < 0 || tx >= width_) continue;
      SetPixel(static_cast<int>(tx), static_cast<int>(ty), screen.GetPixel(sx, sy));
    }
  }
  dirty_ = true;
}

bool Texture::LoadImage(std::span<const uint8_t> data) {
  if (destroyed_) return false;
  ImagePixels image;
  try {
    image = ImagePixels::Decode(data);
  } catch (const common::InvalidDataException&) {
    return false;
  }
  // Only the size, format and pixels are taken over; this texture keeps its own mipmaps_ and
  // apply_count_, although FromImage builds its result without mipmaps.
  auto decoded = FromImage(image);
  width_ = decoded->width_;
  height_ = decoded->height_;
  format_ = decoded->format_;
  pixels_ = std::move(decoded->pixels_);
  dirty_ = true;
  return true;
}

common::Bytes Texture::TopDownRows() const {
  size_t row = static_cast<size_t>(width_) * static_cast<size_t>(BytesPerPixel());
  common::Bytes out(pixels_.size());
  if (pixels_.empty()) return out;
  for (int y = 0; y < height_; ++y) {
    // Relies on pixels_ holding exactly height_ rows, which a writer using mutable_pixels must
    // preserve.
    std::memcpy(out.data() + static_cast<size_t>(height_ - 1 - y) * row,
                pixels_.data() + static_cast<size_t>(y) * row, row);
  }
  return out;
}

common::Bytes Texture::EncodeToJPG(int quality) const {
  if (pixels_.empty()) throw common::InvalidOperationException("Texture has been destroyed");
  quality = std::clamp(quality, 1, 100);
  common::Bytes rows = TopDownRows();
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) throw common::InvalidOperationException("JPEG encoder unavailable");
  // Starting from null lets TurboJPEG allocate the buffer, which has to go back through tjFree on
  // the failing path as well. The pitch of 0 passed below means rows without padding, as
  // TopDownRows makes them.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int pixel_format = format_ == PixelFormat::RGBA32 ? TJPF_RGBA : TJPF_RGB;
  if (tjCompress2(tj.get(), rows.data(), width_, 0, height_, pixel_format, &jpeg, &size, TJSAMP_420,
                  quality, 0) != 0) {
    std::string error = tjGetErrorStr2(tj.get());
    tjFree(jpeg);
    throw common::InvalidOperationException("JPEG encoding failed: " + error);
  }
  common::Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  return out;
}

common::Bytes Texture::EncodeToPNG() const {
  if (pixels_.empty()) throw common::InvalidOperationException("Texture has been destroyed");
  common::Bytes rows = TopDownRows();
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  image.format = format_ == PixelFormat::RGBA32 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // Without a buffer libpng only reports the size needed. The second call writes the file and sets
  // size to the bytes really used, to which the vector is then cut.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rows.data(), 0, nullptr))
    throw common::InvalidOperationException(std::string("PNG encoding failed: ") + image.message);
  common::Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rows.data(), 0, nullptr))
    throw common::InvalidOperationException(std::string("PNG encoding failed: ") + image.message);
  out.resize(size);
  return out;
}

void Texture::Destroy() {
  pixels_ = {};
  // Makes LoadImage refuse from now on; a successful decode would otherwise fill the buffer again.
  destroyed_ = true;
}

}  // namespace engine
