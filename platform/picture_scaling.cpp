/*
 * Resamples pictures, works out thumbnail sizes and writes JPEG files. The functions share no
 * state, and a caller chains them by passing the scaled texture on to the writer.
 */
#include "platform/picture_scaling.h"

#include <algorithm>
#include <span>

#include "common/atomic_file.h"

namespace roomshell {

std::shared_ptr<engine::Texture> ScaleTexture(const engine::Texture& source, int width,
                                              int height) {
  auto target = std::make_shared<engine::Texture>(width, height, source.format(), false);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Dividing by the full size keeps samples below 1: a width of 4 samples at 0, 0.25, 0.5 and
      // 0.75.
      target->SetPixel(x, y,
                       source.GetPixelBilinear(static_cast<float>(x) / static_cast<float>(width),
                                               static_cast<float>(y) / static_cast<float>(height)));
    }
  }
  target->Apply();
  return target;
}

std::pair<int, int> PictureThumbnailSize(int width, int height) {
  int longer = std::max(width, height), shorter = std::min(width, height);
  // 1000 x 500 gives 500 * 240 / 1000 = 120, so 240 x 120. 2000 x 4 gives 0.48, which truncates to
  // 0.
  int scaled = static_cast<int>(static_cast<float>(shorter) * 240.0f / static_cast<float>(longer));
  // A very long, thin picture would truncate to 0; a texture needs a pixel.
  scaled = std::max(scaled, 1);
  return {width == longer ? 240 : scaled, height == longer ? 240 : scaled};
}

void WriteJpegFile(const std::string& path, const engine::Texture& texture, int quality) {
  common::Bytes jpeg = texture.EncodeToJPG(quality);
  common::AtomicReplace(path, std::as_bytes(std::span(jpeg)));
}

}  // namespace roomshell
