// AudioClip: a named piece of sound as float samples (interleaved by
// channel, -1 to 1) at a frequency, with the audio-data life cycle the
// resource manager drives.
//
// Two kinds of clip:
// - made in code (Create): its samples live with the clip, start silent,
//   are written with SetData and are always loaded; UnloadAudioData does
//   nothing for it, as there would be nothing to load them back from.
// - backed by a sample source (CreateFromSource, e.g. a WAV entry of an
//   asset bundle): with preloadAudioData the samples are decoded at once,
//   without it only on LoadAudioData. UnloadAudioData drops the samples and
//   keeps the source, so the clip can be loaded again. A source that throws
//   or yields a sample count that is not a whole number of frames leaves the
//   clip Failed (logged as a warning); LoadAudioData may be retried.
//
// Lengths are in frames ("samples" per channel). Unload() releases samples
// and source for good: the handle stays valid but holds nothing.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace engine {

enum class AudioDataLoadState { Unloaded, Loading, Loaded, Failed };

class AudioClip {
 public:
  // Produces the clip's interleaved samples.
  using SampleSource = std::function<std::vector<float>()>;

  static constexpr int kMaxChannels = 8;
  static constexpr int kMaxFrequency = 384000;

  // Throws ArgumentOutOfRangeException for a negative length, a channel
  // count outside 1..kMaxChannels or a frequency outside 1..kMaxFrequency.
  static std::shared_ptr<AudioClip> Create(std::string name, int64_t lengthSamples, int channels,
                                           int frequency);
  static std::shared_ptr<AudioClip> CreateFromSource(std::string name, int64_t lengthSamples,
                                                     int channels, int frequency,
                                                     bool preloadAudioData, SampleSource source);

  AudioClip(const AudioClip&) = delete;
  AudioClip& operator=(const AudioClip&) = delete;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  int channels() const { return channels_; }
  int frequency() const { return frequency_; }
  // Frames; for a loaded clip the number of frames its samples hold.
  int64_t samples() const { return length_samples_; }
  double length() const { return static_cast<double>(length_samples_) / frequency_; }

  bool preloadAudioData() const { return preload_; }
  AudioDataLoadState loadState() const { return state_; }
  // True once the samples are loaded (at once when they already are).
  bool LoadAudioData();
  // Drops the samples of a source-backed clip; false for a clip made in code.
  bool UnloadAudioData();

  // Writes `data` (interleaved) starting at frame `offsetSamples`; samples
  // past the end are cut. False when the clip is not loaded, the offset is
  // out of range or `data` is not a whole number of frames.
  bool SetData(std::span<const float> data, int64_t offsetSamples);
  // Reads the same way; false under the same conditions.
  bool GetData(std::span<float> data, int64_t offsetSamples) const;
  // The samples, empty unless loaded.
  const std::vector<float>& data() const { return samples_; }

  void Unload();
  bool IsUnloaded() const { return unloaded_; }

 private:
  struct PassKey {};

 public:
  AudioClip(PassKey, std::string name, int64_t lengthSamples, int channels, int frequency);

 private:
  std::string name_;
  int64_t length_samples_;
  int channels_;
  int frequency_;
  bool preload_ = true;
  bool unloaded_ = false;
  AudioDataLoadState state_ = AudioDataLoadState::Loaded;
  SampleSource source_;
  std::vector<float> samples_;
};

}  // namespace engine
