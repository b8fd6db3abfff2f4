// Microphone: the recording device of the headless engine.
//
// There is one device, the default one (named kDeviceName; an empty name
// means it too). Start records into a new clip of `lengthSec` seconds at the
// requested frequency, one channel. What the device hears is its input,
// which whoever plays the phone installs (the device profile: a WAV file, a
// tone, or silence) and which applies from the next Start on:
//
// - sound arrives in real time: after t seconds of the engine's real time
//   (Time::realtimeSinceStartup, virtual under the manual clock) the
//   recording position is floor(t * frequency) samples, and the clip holds
//   the input's first that many samples at the clip's frequency (a WAV input
//   resampled to it; silence after its end);
// - a clip that is not looping is full after `lengthSec` seconds: recording
//   stops by itself, IsRecording turns false, and the position stays at the
//   clip's length until End or the next Start, so a caller that asks late
//   still learns how much was recorded;
// - a looping clip wraps around, overwriting its oldest samples; the
//   position wraps with it;
// - End stops the device (the clip keeps what it got) and resets the
//   position to 0; a Start while recording ends that recording first.
//
// The clip receives its samples every frame, and whenever the device is
// asked, so what a caller reads after GetPosition matches the position.
// A recording belongs to the engine it was started under and to the scene
// object ("Microphone") that carries the device's pump; under another engine,
// or once that object is destroyed, the device is idle.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio_clip.h"

namespace engine {

// What the device hears.
struct MicrophoneInput {
  enum class Kind { Silence, Tone, Samples };

  Kind kind = Kind::Silence;
  double frequency = 440;  // Tone: Hz
  double amplitude = 0.5;  // Tone: peak, 0..1
  // Samples: one channel, -1..1, at `sample_rate`, heard from the start of
  // every recording.
  std::vector<float> samples;
  int sample_rate = 0;

  static MicrophoneInput Silence() { return {}; }
  static MicrophoneInput Tone(double frequency, double amplitude);
  // Throws ArgumentOutOfRangeException for a rate outside
  // 1..AudioClip::kMaxFrequency.
  static MicrophoneInput Recorded(std::vector<float> samples, int sample_rate);
};

class Microphone {
 public:
  static constexpr const char* kDeviceName = "Simulated Microphone";
  static constexpr int kMaxLengthSec = 3600;

  // The input of the next recordings; until set, silence.
  static void SetInput(MicrophoneInput input);
  static const MicrophoneInput& input();

  static std::vector<std::string> devices() { return {kDeviceName}; }

  // Starts recording on `deviceName` ("" or kDeviceName) and returns the
  // clip, named "Microphone". Throws ArgumentOutOfRangeException for a
  // length outside 1..kMaxLengthSec or a frequency outside
  // 1..AudioClip::kMaxFrequency, ArgumentException for another device, and
  // InvalidOperationException with no engine.
  static std::shared_ptr<AudioClip> Start(std::string_view deviceName, bool loop, int lengthSec,
                                          int frequency);
  // Stops the device; nothing happens when it is idle.
  static void End(std::string_view deviceName);
  static bool IsRecording(std::string_view deviceName);
  // The sample the device writes next, 0 when idle (see above for a clip
  // that filled up).
  static int GetPosition(std::string_view deviceName);

  // Writes what the device has heard up to now into the clip; the engine
  // calls it every frame through the device's scene object.
  static void Deliver();
};

}  // namespace engine
