// The picture work the shell's picture services share: bilinear scaling to
// a target size, the thumbnail size of a stored picture, and JPEG files.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "engine/texture.h"

namespace roomshell {

// A new texture of width x height in the source's format, without mipmaps,
// whose pixel (x, y) is the source's bilinear sample at (x / width,
// y / height) in single precision; applied.
std::shared_ptr<engine::Texture> ScaleTexture(const engine::Texture& source, int width, int height);

// The thumbnail of a width x height picture: 240 on its longer side and
// the shorter side scaled to match (truncated, but at least 1); 240 x 240
// when square.
std::pair<int, int> PictureThumbnailSize(int width, int height);

// Encodes `texture` as JPEG at `quality` and replaces the file `path` with
// it. Encoding and write errors raise.
void WriteJpegFile(const std::string& path, const engine::Texture& texture, int quality);

}  // namespace roomshell
