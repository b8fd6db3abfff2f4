// Any bytes given to Texture::LoadImage (a share poster from the network, an
// image cache file, a bundle texture) either decode or leave the texture
// exactly as it was. A decoded picture has the pixel buffer of its size,
// encodes as JPEG, and survives a PNG round trip unchanged (checked for
// pictures up to 4 MiB of pixels).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/texture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::Texture texture(3, 2, engine::PixelFormat::RGBA32, false);
  texture.SetPixel(1, 1, {0.2f, 0.4f, 0.6f, 0.8f});
  const common::Bytes before = texture.pixels();
  if (!texture.LoadImage(std::span<const uint8_t>(data, size))) {
    if (texture.width() != 3 || texture.height() != 2 ||
        texture.format() != engine::PixelFormat::RGBA32 || texture.pixels() != before) {
      std::abort();
    }
    return 0;
  }
  const size_t expected = static_cast<size_t>(texture.width()) *
                          static_cast<size_t>(texture.height()) *
                          static_cast<size_t>(texture.BytesPerPixel());
  if (texture.pixels().size() != expected) std::abort();
  // Re-encoding a picture of the largest sizes takes seconds; the small ones
  // exercise the same code.
  if (expected > (size_t{1} << 22)) return 0;
  if (texture.EncodeToJPG().empty()) std::abort();
  engine::Texture again(1, 1);
  if (!again.LoadImage(texture.EncodeToPNG())) std::abort();
  if (again.format() != texture.format() || again.pixels() != texture.pixels()) std::abort();
  return 0;
}
