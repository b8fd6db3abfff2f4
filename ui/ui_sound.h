// UiSound: the UI's global sound volume and its one-shot sounds (clicks,
// effects the game plays "as a UI sound").
//
// PlayOneShot plays a clip once at the global volume times its scale, on an
// audio source of a scene object "UISound" that is created on first use in
// the current engine (a new engine gets a new one). With the volume at 0,
// without a clip or without an engine nothing is played. The volume is kept
// in 0..1 and starts at 1. Main thread only.
#pragma once

#include <memory>

namespace engine {
class AudioClip;
class AudioSource;
}  // namespace engine

namespace ui {

class UiSound {
 public:
  static constexpr const char* kObjectName = "UISound";

  static float volume();
  static void SetVolume(float volume);
  static void PlayOneShot(std::shared_ptr<engine::AudioClip> clip, float volumeScale = 1);
  // The source sounds play on, or null before the first sound of this engine.
  static std::shared_ptr<engine::AudioSource> source();
};

}  // namespace ui
