/*
 * Holds one volume and a weak reference to an audio source. PlayOneShot reuses that source while
 * it lives and otherwise creates another; SetVolume also updates a live source at once.
 */
#include "ui/ui_sound.h"

#include <algorithm>
#include <cmath>

#include "engine/audio_source.h"
#include "engine/engine.h"
#include "engine/game_object.h"

namespace ui {

namespace {
struct State {
  float volume = 1;
  std::weak_ptr<engine::AudioSource> source;
};
State& TheState() {
  static State state;
  return state;
}
}  // namespace

float UiSound::volume() { return TheState().volume; }

void UiSound::SetVolume(float volume) {
  if (std::isnan(volume)) return;
  TheState().volume = std::clamp(volume, 0.0f, 1.0f);
  if (auto s = source()) s->set_volume(TheState().volume);
}

std::shared_ptr<engine::AudioSource> UiSound::source() {
  auto s = TheState().source.lock();
  // A destroyed source can still be locked while someone holds a reference, hence the second test.
  if (s && !s->IsDestroyed()) return s;
  return nullptr;
}

void UiSound::PlayOneShot(std::shared_ptr<engine::AudioClip> clip, float volumeScale) {
  State& state = TheState();
  if (!clip || state.volume <= 0 || engine::Engine::TryCurrent() == nullptr) return;
  std::shared_ptr<engine::AudioSource> s = source();
  if (!s) {
    s = engine::GameObject::Create(kObjectName)->AddComponent<engine::AudioSource>();
    state.source = s;
  }
  // A source just created has not received the volume, since SetVolume reaches only an existing
  // one.
  s->set_volume(state.volume);
  s->PlayOneShot(std::move(clip), volumeScale);
}

}  // namespace ui
