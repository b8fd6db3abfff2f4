// AudioSource: a scene component that plays audio clips in engine time.
//
// The main clip: Play() starts it from the beginning, or, when the source
// is paused, resumes it from where it was paused; Pause() keeps the
// position; UnPause() resumes; Stop() rewinds. Playback advances by the
// frame's unscaled time in the source's Update (sound does not slow down
// with the time scale); at the end a looping clip wraps around and any
// other stops. Changing the clip stops the main playback. A clip whose
// audio data is not loaded is loaded by Play; one that cannot be loaded
// does not play.
//
// One-shots (PlayOneShot) play alongside the main clip, each at the
// source's volume times its scale, until their end; Pause and UnPause hold
// and resume them, Stop ends them.
//
// isPlaying() tells about the main clip only. Volume is kept in 0..1.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio_clip.h"
#include "engine/component.h"

namespace engine {

class AudioSource : public Component {
 public:
  struct OneShot {
    std::shared_ptr<AudioClip> clip;
    float volumeScale = 1;
    double position = 0;  // frames played
  };

  const std::shared_ptr<AudioClip>& clip() const { return clip_; }
  void set_clip(std::shared_ptr<AudioClip> clip);
  float volume() const { return volume_; }
  void set_volume(float volume);
  bool loop() const { return loop_; }
  void set_loop(bool loop) { loop_ = loop; }

  bool isPlaying() const { return playing_; }
  bool isPaused() const { return paused_; }
  // Position of the main clip in seconds and in frames.
  double time() const;
  int64_t timeSamples() const { return static_cast<int64_t>(position_); }

  void Play();
  void Pause();
  void UnPause();
  void Stop();
  void PlayOneShot(std::shared_ptr<AudioClip> clip, float volumeScale = 1);
  const std::vector<OneShot>& oneShots() const { return one_shots_; }

  void Update() override;

  // Moves playback on by `seconds` (what Update does with the frame time).
  void Advance(double seconds);

 private:
  std::shared_ptr<AudioClip> clip_;
  float volume_ = 1;
  bool loop_ = false;
  bool playing_ = false;
  bool paused_ = false;
  double position_ = 0;
  std::vector<OneShot> one_shots_;
};

}  // namespace engine
