/*
 * Maps a device profile's microphone settings to an engine input and hands it to the engine;
 * silence and tone need only their parameters, while a recording is first decoded and averaged to
 * mono.
 */
#include "host/microphone_input.h"

#include <string>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "engine/asset_bundle_wav.h"

namespace host {

engine::MicrophoneInput MicrophoneInputFor(const MicrophoneProfile& profile) {
  switch (profile.source) {
    case MicrophoneProfile::Source::Silence:
      return engine::MicrophoneInput::Silence();
    case MicrophoneProfile::Source::Tone:
      return engine::MicrophoneInput::Tone(profile.frequency, profile.amplitude);
    case MicrophoneProfile::Source::WavFile:
      break;
  }
  const std::string text = common::ReadFile(profile.file);
  engine::WavAudio wav;
  try {
    wav = engine::DecodeWav(common::AsBytes(text));
  } catch (const common::InvalidDataException& e) {
    // The decoder is given only bytes, so the path is added to its message here.
    throw common::InvalidDataException(profile.file.string() + ": " + e.what());
  }
  const auto frames = static_cast<size_t>(wav.frames());
  const auto channels = static_cast<size_t>(wav.channels);
  std::vector<float> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0;
    // Samples are interleaved by frame: with two channels, frame 3 is samples 6 and 7, and values
    // 0.5 and 0.1 average to 0.3.
    for (size_t c = 0; c < channels; ++c) sum += wav.samples[i * channels + c];
    mono[i] = sum / static_cast<float>(channels);
  }
  return engine::MicrophoneInput::Recorded(std::move(mono), wav.frequency);
}

void InstallMicrophone(const MicrophoneProfile& profile) {
  engine::Microphone::SetInput(MicrophoneInputFor(profile));
}

}  // namespace host
