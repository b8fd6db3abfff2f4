// WAV reading for the bundle's audio clip entries: RIFF/WAVE with PCM
// samples of 8, 16, 24 or 32 bits or IEEE floats of 32 or 64 bits
// (WAVE_FORMAT_EXTENSIBLE included), 1 to 8 channels, interleaved. Chunks
// other than "fmt " and "data" are skipped. A data chunk that claims more
// bytes than the file holds (a stream written without its final size) is
// cut at the end of the file; anything else malformed throws
// common::InvalidDataException.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "engine/asset_bundle_assets.h"

namespace engine {

struct WavAudio {
  int channels = 0;
  int frequency = 0;
  std::vector<float> samples;  // interleaved, -1 to 1

  int64_t frames() const { return channels ? static_cast<int64_t>(samples.size()) / channels : 0; }
};

WavAudio DecodeWav(std::span<const uint8_t> wav);

// An audio clip named `name` from WAV bytes. With preload the samples are
// decoded now; without, the clip keeps the WAV bytes and decodes them on
// LoadAudioData. Throws InvalidDataException for bytes DecodeWav rejects.
AssetObject MakeWavClip(std::string name, common::Bytes wav, bool preload);

}  // namespace engine
