// Any bytes offered as a WAV file (a bundle's audio clip entry, a device
// profile's microphone file) either decode or are refused with
// InvalidDataException. Decoded audio has 1 to 8 channels, a positive rate
// and whole frames of samples; a clip made from the same bytes without
// preloading decodes the same samples on demand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/errors.h"
#include "engine/asset_bundle_wav.h"
#include "engine/audio_clip.h"
#include "engine/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    engine::Log::SetStderrLevel(engine::LogLevel::None);
    return true;
  }();
  (void)quiet;
  engine::WavAudio audio;
  try {
    audio = engine::DecodeWav(std::span<const uint8_t>(data, size));
  } catch (const common::InvalidDataException&) {
    return 0;
  }
  if (audio.channels < 1 || audio.channels > 8 || audio.frequency <= 0) std::abort();
  if (audio.samples.size() % static_cast<size_t>(audio.channels) != 0) std::abort();
  // Samples above 64 MiB of floats would only slow the run; the small ones
  // take the same path.
  if (audio.samples.size() > (size_t{1} << 24)) return 0;
  auto clip =
      engine::MakeWavClip("fuzz", common::Bytes(data, data + size), false).As<engine::AudioClip>();
  if (!clip || clip->samples() != audio.frames() || !clip->LoadAudioData()) std::abort();
  const std::vector<float>& lazy = clip->data();
  if (lazy.size() != audio.samples.size()) std::abort();
  for (size_t i = 0; i < lazy.size(); ++i) {
    // Bit for bit (NaN samples of a float file included).
    if (std::memcmp(&lazy[i], &audio.samples[i], sizeof(float)) != 0) std::abort();
  }
  return 0;
}
