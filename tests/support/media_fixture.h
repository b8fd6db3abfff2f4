// Small real media files made in code for bundle tests: WAV in the sample
// formats the bundle reads, PNG (with and without alpha) and JPEG.
#pragma once

#include <cstdint>
#include <vector>

#include "common/encoding.h"

namespace roomshell {

namespace store_test {

// format 1 (PCM) or 3 (IEEE float); `samples` interleaved, -1..1.
common::Bytes Wav(const std::vector<float>& samples, int channels, int frequency, int bits,
                  int format = 1, bool extensible = false);
// A width x height gradient; RGBA when `alpha`.
common::Bytes Png(int width, int height, bool alpha);
common::Bytes Jpeg(int width, int height);

}  // namespace store_test

}  // namespace roomshell
