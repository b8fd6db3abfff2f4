/*
 * Tracks playback positions only; no sound is output here. Update passes the frame's unscaled time
 * to Advance, which moves the main clip and the one-shots, in frames kept as doubles so fractions
 * carry over between updates. playing_ covers the main clip, while paused_ holds both kinds.
 */
#include "engine/audio_source.h"

#include <algorithm>
#include <cmath>

#include "engine/time.h"

namespace engine {

void AudioSource::set_clip(std::shared_ptr<AudioClip> clip) {
  // Setting the same clip again leaves its playback running.
  if (clip == clip_) return;
  Stop();
  one_shots_.clear();
  clip_ = std::move(clip);
}

void AudioSource::set_volume(float volume) {
  // clamp would let NaN through, since comparisons with it are false.
  if (std::isnan(volume)) return;
  volume_ = std::clamp(volume, 0.0f, 1.0f);
}

double AudioSource::time() const {
  if (!clip_) return 0;
  return position_ / clip_->frequency();
}

void AudioSource::Play() {
  if (paused_) {
    UnPause();
    return;
  }
  if (!clip_ || clip_->IsUnloaded() || !clip_->LoadAudioData()) return;
  position_ = 0;
  playing_ = true;
}

void AudioSource::Pause() {
  // One-shots alone are enough to pause. A second Pause leaves paused_ set.
  if (playing_ || !one_shots_.empty()) paused_ = true;
  playing_ = false;
}

void AudioSource::UnPause() {
  if (!paused_) return;
  paused_ = false;
  playing_ = clip_ != nullptr && !clip_->IsUnloaded() && position_ < clip_->samples();
}

void AudioSource::Stop() {
  playing_ = false;
  paused_ = false;
  position_ = 0;
  one_shots_.clear();
}

void AudioSource::PlayOneShot(std::shared_ptr<AudioClip> clip, float volumeScale) {
  if (!clip || clip->IsUnloaded() || !clip->LoadAudioData()) return;
  one_shots_.push_back(OneShot{std::move(clip), volumeScale, 0});
}

void AudioSource::Update() { Advance(Time::unscaledDeltaTime()); }

void AudioSource::Advance(double seconds) {
  if (paused_ || seconds <= 0) return;
  if (playing_ && clip_) {
    double length = static_cast<double>(clip_->samples());
    position_ += seconds * clip_->frequency();
    if (position_ >= length) {
      if (loop_ && length > 0) {
        // Keeps the overshoot, even over several loops: position 250 in a clip of 100 frames
        // becomes 50.
        position_ = std::fmod(position_, length);
      } else {
        playing_ = false;
        position_ = 0;
      }
    }
  }
  for (OneShot& shot : one_shots_) shot.position += seconds * shot.clip->frequency();
  // Erasing a finished one-shot also releases its share of the clip.
  std::erase_if(one_shots_, [](const OneShot& shot) {
    return shot.position >= static_cast<double>(shot.clip->samples());
  });
}

}  // namespace engine
