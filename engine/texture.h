// Texture: a 2D picture held as RGB24 or RGBA32 pixels, the engine's image
// type for the shell's pictures (screenshots, share pictures, the image
// cache, bundle textures).
//
// Coordinates: pixel (0, 0) is the bottom-left corner and rows go up; image
// files store the top row first, so decoding and encoding flip the rows.
// Colours are floats from 0 to 1 (Color); they are stored as bytes, so a
// byte value written and read back is exact.
//
// Reads and writes never leave the pixel buffer: GetPixel clamps its
// coordinates to the edge (the clamp wrap mode), SetPixel outside the
// texture does nothing, ReadPixels copies only the part of the source
// rectangle that lies on the screen and on the texture.
//
// GetPixelBilinear(u, v) samples at (u * width, v * height) in single
// precision, with no half-pixel offset: u = 0 is the centre of the first
// column and the four neighbours beyond an edge clamp to it.
//
// Apply() stands for the upload to the graphics card: it clears the
// pending-changes flag and counts the uploads, so callers that must apply
// before showing or storing a picture can be checked.
//
// LoadImage decodes PNG or JPEG bytes (engine/image_pixels.h rules),
// resizing the texture and taking the image's format (RGB24, or RGBA32 for a
// PNG with alpha); bytes that do not decode leave the texture as it was and
// give false. EncodeToJPG and EncodeToPNG never fail for a live texture.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/encoding.h"
#include "engine/image_pixels.h"

namespace engine {

struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Color&) const = default;
  static constexpr Color Black() { return {0, 0, 0, 1}; }
  static constexpr Color White() { return {1, 1, 1, 1}; }
};

class Texture {
 public:
  static constexpr int kDefaultJpegQuality = 75;

  // Throws ArgumentOutOfRangeException unless 1 <= width, height <=
  // ImagePixels::kMaxSide and width * height <= ImagePixels::kMaxPixels,
  // the decoder's own bounds. New pixels are opaque black.
  Texture(int width, int height, PixelFormat format = PixelFormat::RGBA32, bool mipmaps = true);
  // Takes a decoded image over (rows top first, as decoded).
  static std::shared_ptr<Texture> FromImage(const ImagePixels& image);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat format() const { return format_; }
  bool mipmaps() const { return mipmaps_; }

  Color GetPixel(int x, int y) const;
  void SetPixel(int x, int y, Color color);
  Color GetPixelBilinear(float u, float v) const;

  void Apply();
  bool HasUnappliedChanges() const { return dirty_; }
  int applyCount() const { return apply_count_; }

  // Copies the screen's rectangle (x, y, width, height) (screen pixels,
  // bottom-left origin) to this texture at (dest_x, dest_y).
  void ReadPixels(int x, int y, int width, int height, int dest_x, int dest_y);

  bool LoadImage(std::span<const uint8_t> data);
  // Quality 1 to 100 (clamped); 4:2:0 subsampling.
  common::Bytes EncodeToJPG(int quality = kDefaultJpegQuality) const;
  common::Bytes EncodeToPNG() const;

  // The pixel bytes, bottom row first, BytesPerPixel() bytes a pixel.
  const common::Bytes& pixels() const { return pixels_; }
  // The same bytes for a writer that fills the picture in bulk (the UI
  // renderer); the size and format stay as they are. Counts as a change
  // still to be applied.
  common::Bytes& mutable_pixels() {
    dirty_ = true;
    return pixels_;
  }
  int BytesPerPixel() const { return static_cast<int>(format_); }

  // The destroyed texture keeps its size but holds no pixels any more.
  void Destroy();
  bool IsDestroyed() const { return destroyed_; }

 private:
  size_t Offset(int x, int y) const {
    return (static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) *
           static_cast<size_t>(BytesPerPixel());
  }
  // The rows top first, in this texture's format.
  common::Bytes TopDownRows() const;

  int width_;
  int height_;
  PixelFormat format_;
  bool mipmaps_;
  common::Bytes pixels_;
  bool dirty_ = true;
  int apply_count_ = 0;
  bool destroyed_ = false;
};

}  // namespace engine
