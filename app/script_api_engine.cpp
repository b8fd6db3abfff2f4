// The engine classes a game program needs to run its own screens and logic,
// under the Lua table "engine": Log, Time, Application, GameObject,
// Component, AudioSource, AudioClip and the asset kinds a load returns
// (Texture, TextAsset, Prefab, Font). Scene objects and components are held
// weakly: a destroyed one says so when used.
#include <memory>
#include <string>

#include "app/script_api.h"
#include "engine/asset_bundle_assets.h"
#include "engine/audio_clip.h"
#include "engine/audio_source.h"
#include "engine/component.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "engine/time.h"
#include "lua/lua_class.h"

namespace roomshell {

namespace {

// The static classes have no objects; only their statics are bound.
struct LogClass {};
// Each group has an empty type of its own, because lua::Class is a template over the bound type
// and the three tables must stay distinct.
struct TimeClass {};
struct ApplicationClass {};

// The functions are registered, not their results, so each read of a Time member asks the engine
// again instead of returning a number from the moment of binding. In this table timeScale alone
// can be written.
void BindStatics(lua::LuaState& state) {
  lua::Class<LogClass>(state, "engine.Log")
      .Static("Info", [](const std::string& text) { engine::Log::Info(text); })
      .Static("Warning", [](const std::string& text) { engine::Log::Warning(text); })
      .Static("Error", [](const std::string& text) { engine::Log::Error(text); });

  lua::Class<TimeClass>(state, "engine.Time")
      .StaticReadOnly("frameCount", &engine::Time::frameCount)
      .StaticReadOnly("deltaTime", &engine::Time::deltaTime)
      .StaticReadOnly("unscaledDeltaTime", &engine::Time::unscaledDeltaTime)
      .StaticReadOnly("time", &engine::Time::time)
      .StaticReadOnly("unscaledTime", &engine::Time::unscaledTime)
      .StaticReadOnly("realtimeSinceStartup", &engine::Time::realtimeSinceStartup)
      .StaticProperty("timeScale", &engine::Time::timeScale, &engine::Time::SetTimeScale);

  // Engine::Current() is looked up when the script calls Quit, not while the class is being bound.
  lua::Class<ApplicationClass>(state, "engine.Application")
      .Static("Quit", [] { engine::Engine::Current().Quit(); })
      .StaticReadOnly("persistentDataPath", &engine::Paths::persistentDataPath);
}

// Weak holding means a Lua variable does not keep a scene object alive. AddComponent and
// GetComponent are templates and cannot be bound without a type, so each component kind needs its
// own pair of methods, as AddAudioSource and GetAudioSource show.
void BindScene(lua::LuaState& state) {
  using engine::GameObject;
  lua::Class<GameObject>(state, "engine.GameObject")
      .HeldWeakly()
      .Static("Create", [](const std::string& name) { return GameObject::Create(name); })
      .Static("Find", [](const std::string& name) { return GameObject::Find(name); })
      .Static("Destroy", [](GameObject& object) { GameObject::Destroy(&object); })
      .Property(
          "name", [](const GameObject& o) { return o.name(); },
          [](GameObject& o, std::string name) { o.SetName(std::move(name)); })
      .Method("AddAudioSource", [](GameObject& o) { return o.AddComponent<engine::AudioSource>(); })
      .Method("GetAudioSource",
              [](const GameObject& o) { return o.GetComponent<engine::AudioSource>(); });

  using engine::Component;
  // The base that AudioSource and GameApplication name in Inherits. What is bound here, gameObject
  // and enabled, is what they take over, so a member added to this class reaches both.
  lua::Class<Component>(state, "engine.Component")
      .HeldWeakly()
      .ReadOnly("gameObject", &Component::gameObject)
      .Property("enabled", &Component::enabled, &Component::SetEnabled);
}

// AudioClip comes first because AudioSource takes and returns clips. Unlike the scene classes, a
// clip is not marked as weakly held.
void BindAudio(lua::LuaState& state) {
  using engine::AudioClip;
  lua::Class<AudioClip>(state, "engine.AudioClip")
      .Static("Create",
              [](const std::string& name, int64_t lengthSamples, int channels, int frequency) {
                // The sample count is an int64_t while channels and frequency are plain ints, so a
                // long clip's count is not narrowed on its way to the engine.
                return AudioClip::Create(name, lengthSamples, channels, frequency);
              })
      .Property(
          "name", [](const AudioClip& c) { return c.name(); },
          [](AudioClip& c, std::string name) { c.set_name(std::move(name)); })
      .ReadOnly("channels", &AudioClip::channels)
      .ReadOnly("frequency", &AudioClip::frequency)
      .ReadOnly("samples", &AudioClip::samples)
      .ReadOnly("length", &AudioClip::length);

  using engine::AudioSource;
  lua::Class<AudioSource>(state, "engine.AudioSource")
      .Inherits<engine::Component>()
      .Property(
          "clip", [](const AudioSource& s) { return s.clip(); }, &AudioSource::set_clip)
      .Property("volume", &AudioSource::volume, &AudioSource::set_volume)
      .Property("loop", &AudioSource::loop, &AudioSource::set_loop)
      .ReadOnly("isPlaying", &AudioSource::isPlaying)
      .ReadOnly("isPaused", &AudioSource::isPaused)
      .ReadOnly("time", &AudioSource::time)
      .Method("Play", &AudioSource::Play)
      .Method("Pause", &AudioSource::Pause)
      .Method("UnPause", &AudioSource::UnPause)
      .Method("Stop", &AudioSource::Stop)
      .Method("PlayOneShot", &AudioSource::PlayOneShot)
      .Method("PlayOneShot", [](AudioSource& s, std::shared_ptr<AudioClip> clip) {
        // A member pointer carries no default arguments, so the one-argument form needs its own
        // lambda: PlayOneShot(clip) does the same as PlayOneShot(clip, 1).
        s.PlayOneShot(std::move(clip), 1);
      });
}

// The asset kinds are read-only to scripts. The lambdas return by value, since a lambda's deduced
// return type drops a reference, so the binding receives its own copy of a name or of the bytes
// and not a reference into the asset.
void BindAssets(lua::LuaState& state) {
  // Also the class of the object that LuaWWW's texture member returns, which is one reason the
  // engine family is bound before the application's.
  lua::Class<engine::TextureAsset>(state, "engine.Texture")
      .ReadOnly("name", [](const engine::TextureAsset& t) { return t.name(); })
      .ReadOnly("width", &engine::TextureAsset::width)
      .ReadOnly("height", &engine::TextureAsset::height);
  lua::Class<engine::TextAsset>(state, "engine.TextAsset")
      .ReadOnly("name", [](const engine::TextAsset& t) { return t.name(); })
      .ReadOnly("text", &engine::TextAsset::text)
      .ReadOnly("bytes", [](const engine::TextAsset& t) { return t.bytes(); });
  // A prefab, like a font below, shows scripts its name and nothing else; apart from that it is a
  // handle to pass on.
  lua::Class<engine::Prefab>(state, "engine.Prefab").ReadOnly("name", [](const engine::Prefab& p) {
    return p.name();
  });
  lua::Class<engine::Font>(state, "engine.Font").ReadOnly("name", [](const engine::Font& f) {
    return f.name();
  });
}

}  // namespace

// BindScene has to stay ahead of BindAudio, because AudioSource inherits the Component class bound
// there.
void ScriptApi::BindEngine(lua::LuaState& state) {
  BindStatics(state);
  BindScene(state);
  BindAudio(state);
  BindAssets(state);
}

}  // namespace roomshell
