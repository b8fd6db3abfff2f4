/*
 * Implements the clip's load states and access to its samples. Create yields a clip that is Loaded
 * from the start, while CreateFromSource starts Unloaded and lets LoadAudioData call the source.
 * SetData and GetData work only in the Loaded state, and turn frame offsets into vector indexes by
 * multiplying by the channel count.
 */
#include "engine/audio_clip.h"

#include <algorithm>
#include <exception>

#include "common/errors.h"
#include "engine/log.h"

namespace engine {

namespace {
// Both factories call this before constructing, as the constructor checks nothing. Later code
// divides by channels and frequency and needs them to be non-zero.
void CheckFormat(int64_t lengthSamples, int channels, int frequency) {
  if (lengthSamples < 0) throw common::ArgumentOutOfRangeException("lengthSamples");
  if (channels < 1 || channels > AudioClip::kMaxChannels) {
    throw common::ArgumentOutOfRangeException("channels");
  }
  if (frequency < 1 || frequency > AudioClip::kMaxFrequency) {
    throw common::ArgumentOutOfRangeException("frequency");
  }
}
}  // namespace

AudioClip::AudioClip(PassKey, std::string name, int64_t lengthSamples, int channels, int frequency)
    : name_(std::move(name)),
      length_samples_(lengthSamples),
      channels_(channels),
      frequency_(frequency) {}

std::shared_ptr<AudioClip> AudioClip::Create(std::string name, int64_t lengthSamples, int channels,
                                             int frequency) {
  CheckFormat(lengthSamples, channels, frequency);
  auto clip =
      std::make_shared<AudioClip>(PassKey{}, std::move(name), lengthSamples, channels, frequency);
  clip->samples_.assign(static_cast<size_t>(lengthSamples) * static_cast<size_t>(channels), 0.0f);
  return clip;
}

std::shared_ptr<AudioClip> AudioClip::CreateFromSource(std::string name, int64_t lengthSamples,
                                                       int channels, int frequency,
                                                       bool preloadAudioData, SampleSource source) {
  CheckFormat(lengthSamples, channels, frequency);
  if (!source) throw common::ArgumentNullException("source");
  auto clip =
      std::make_shared<AudioClip>(PassKey{}, std::move(name), lengthSamples, channels, frequency);
  clip->preload_ = preloadAudioData;
  clip->source_ = std::move(source);
  // The member defaults to Loaded, which suits Create; left that way here, LoadAudioData would
  // return true without calling the source.
  clip->state_ = AudioDataLoadState::Unloaded;
  // The result is not passed on: a failed preload still returns a clip, with its state set to
  // Failed.
  if (preloadAudioData) clip->LoadAudioData();
  return clip;
}

bool AudioClip::LoadAudioData() {
  if (state_ == AudioDataLoadState::Loaded) return true;
  // Reached without a source only after Unload, since a clip made in code stays Loaded until then.
  if (!source_) return false;
  state_ = AudioDataLoadState::Loading;
  try {
    // Decodes into a local, so samples_ changes only after the count has been checked.
    std::vector<float> samples = source_();
    if (samples.size() % static_cast<size_t>(channels_) != 0) {
      throw common::InvalidDataException("sample count is not a whole number of frames");
    }
    samples_ = std::move(samples);
    // The decoded count replaces the length given at creation: 6 floats in 2 channels make 3
    // frames.
    length_samples_ = static_cast<int64_t>(samples_.size() / static_cast<size_t>(channels_));
    state_ = AudioDataLoadState::Loaded;
    return true;
  } catch (const std::exception& e) {
    // Failed is not Loaded, so the next call gets past the first check and tries the source again.
    state_ = AudioDataLoadState::Failed;
    Log::Warning("[AudioClip] " + name_ + ": audio data failed to load: " + e.what());
    return false;
  }
}

bool AudioClip::UnloadAudioData() {
  if (!source_) return false;
  samples_.clear();
  // clear() alone keeps the capacity; this asks for the memory back. The length stays, so an
  // unloaded clip still reports its duration.
  samples_.shrink_to_fit();
  state_ = AudioDataLoadState::Unloaded;
  return true;
}

bool AudioClip::SetData(std::span<const float> data, int64_t offsetSamples) {
  if (state_ != AudioDataLoadState::Loaded) return false;
  // An offset equal to the length is accepted and copies nothing.
  if (offsetSamples < 0 || offsetSamples > length_samples_) return false;
  if (data.size() % static_cast<size_t>(channels_) != 0) return false;
  size_t start = static_cast<size_t>(offsetSamples) * static_cast<size_t>(channels_);
  // With 5 stereo frames (10 floats), writing 4 floats at frame 4 starts at index 8 and copies
  // only 2.
  size_t count = std::min(data.size(), samples_.size() - start);
  std::copy_n(data.begin(), count, samples_.begin() + static_cast<std::ptrdiff_t>(start));
  return true;
}

bool AudioClip::GetData(std::span<float> data, int64_t offsetSamples) const {
  if (state_ != AudioDataLoadState::Loaded) return false;
  if (offsetSamples < 0 || offsetSamples > length_samples_) return false;
  if (data.size() % static_cast<size_t>(channels_) != 0) return false;
  size_t start = static_cast<size_t>(offsetSamples) * static_cast<size_t>(channels_);
  size_t count = std::min(data.size(), samples_.size() - start);
  std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(start), count, data.begin());
  // The part of the buffer past the clip's end becomes silence instead of keeping old contents.
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(count), data.end(), 0.0f);
  return true;
}

void AudioClip::Unload() {
  unloaded_ = true;
  // Without a source LoadAudioData returns false, which makes this final, unlike UnloadAudioData.
  source_ = nullptr;
  samples_.clear();
  samples_.shrink_to_fit();
  state_ = AudioDataLoadState::Unloaded;
}

}  // namespace engine
