/*
 * Runs the host's scene callbacks and keeps what must outlast a single call: the audio levels, the
 * Lua host, the console and two pending script callbacks. Services of other subsystems are looked
 * up in HostCollaborators at the moment of use, and an absent one turns the call into a no-op or a
 * fallback value. Awake comes first because it publishes the instance and restores the levels that
 * the music rule in Update reads. StartGame then creates the Lua host that pause handling and
 * module reloads work on. Login and share answers return through handlers registered in Start,
 * which give each stored script function one answer and then drop it.
 */
#include "app/game_application.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "app/process_settings.h"
#include "common/errors.h"
#include "engine/audio_clip.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/preferences.h"
#include "engine/profiler.h"
#include "ui/ui_sound.h"

namespace roomshell {

namespace {

GameApplication* g_instance = nullptr;

// Releases a script function when the call through it is over, also when
// the script raised.
struct ReleaseWhenDone {
  // A reference, so the reset empties the caller's own variable: after a share answer
  // _share_callback itself is null and a second answer finds nothing to call.
  std::shared_ptr<ScriptFunction>& fn;
  ~ReleaseWhenDone() {
    if (fn) fn->Release();
    fn.reset();
  }
};

// A non-null pointer is not enough, since the function behind it may already have been released.
bool IsPresent(const std::shared_ptr<ScriptFunction>& fn) { return fn && fn->IsPresent(); }

// What an accessor slot answers; null when the slot is empty.
template <class T>
T* Live(const std::function<T*()>& accessor) {
  return accessor ? accessor() : nullptr;
}

AndroidServices* Platform() { return Live(HostCollaborators::Get().platform); }
LoginCallbacks* Login() { return Live(HostCollaborators::Get().login); }
NetworkRuntime* Network() { return Live(HostCollaborators::Get().network); }

}  // namespace

GameApplication* GameApplication::Instance() { return g_instance; }

Version& GameApplication::AppVersion() {
  static Version version("1.1.0");
  return version;
}

void GameApplication::Awake() {
  HostCollaborators& with = HostCollaborators::Get();
  if (NetworkRuntime* network = Network()) network->init();
  // UI packages and fonts come from the release first, the built-in copies
  // second.
  if (with.install_ui_loaders) with.install_ui_loaders();
  // From here every frame that changes the UI draws it into the screen.
  engine::Engine* engine = engine::Engine::TryCurrent();
  if (engine != nullptr && with.install_ui_renderer) with.install_ui_renderer(*engine);
  accountTest = false;
  // Overrides whatever the scene settings said, so StartGame passes true to add_lua_host unless
  // the field is changed in between.
  buildApp = true;
  g_instance = this;
  ProcessSettings& settings = ProcessSettings::Current();
  settings.sleepTimeout = ProcessSettings::kNeverSleep;
  settings.targetFrameRate = 60;
  settings.runInBackground = true;
  settings.multiTouchEnabled = false;
  // Off first, so that a stored level of 0 (which the setters below skip as
  // unchanged) leaves UI sounds silent.
  ui::UiSound::SetVolume(0);
  // Both values start at 0, so a stored 50 counts as a change and is applied as volume 0.5. A
  // stored 0 returns early and leaves the music source's volume alone, but __PlayMusic keeps music
  // stopped at that level anyway.
  set_MusicValue(engine::Preferences::GetInt(kMusicKey, kDefaultLevel));
  set_SoundValue(engine::Preferences::GetInt(kSoundKey, kDefaultLevel));
  if (NetworkRuntime* network = Network()) network->SetTimeoutTime(kNetTimeoutSeconds);
}

void GameApplication::Start() {
  if (LoginCallbacks* login = Login()) {
    login->SetAuthCallback([this](int result, std::string json) { __OnWXCallBack(result, json); });
    login->SetShareCallback([this] { _OnSharecallback(); });
  }
  ProcessSettings::Current().fullScreen = false;
}

void GameApplication::Update() {
  if (NetworkRuntime* network = Network()) {
    engine::ProfilePhase phase(engine::ProfilePhase::kNetworkEvents);
    network->update();
  }
  // Comes after the network update, so a level or StopMusic value changed by a network handler
  // takes effect in the same frame.
  __PlayMusic();
  // Open or Close is called on every frame, not only when printLog changes, so a console has to
  // tolerate repeated calls.
  if (_console) {
    if (printLog) {
      _console->Open();
    } else {
      _console->Close();
    }
  }
}

void GameApplication::OnApplicationPause(bool paused) {
  if (!_luaClient || _luaClient->IsDestroyed()) return;
  if (paused) {
    _luaClient->OnApplicationPause1();
  } else {
    _luaClient->OnApplicationActive();
  }
}

void GameApplication::OnApplicationQuit() {
  if (_console) _console->Close();
  if (NetworkRuntime* network = Network()) network->destroy();
}

void GameApplication::OnDestroy() {
  // Another instance may have woken up since; its registration must survive the end of this one.
  if (g_instance == this) g_instance = nullptr;
  if (engine::Engine* engine = engine::Engine::TryCurrent()) engine->SetFrameDrawer(nullptr);
}

void GameApplication::StartGame() {
  HostCollaborators& with = HostCollaborators::Get();
  if (with.add_lua_host && gameObject() != nullptr) {
    _luaClient = with.add_lua_host(*gameObject(), buildApp);
  } else {
    engine::Log::Warning("[GameApplication] no Lua host is built in; the game cannot start");
  }
  // Made even when no Lua host could be added, so printLog still works then. An empty slot leaves
  // the pointer null, which the users of both members check for.
  _console = with.make_console ? with.make_console() : nullptr;
  _ex_reporter = with.make_reporter ? with.make_reporter() : nullptr;
}

void GameApplication::RestartGame() {
  // The component itself goes one step later, with the start-up reset.
  _luaClient.reset();
  HostCollaborators& with = HostCollaborators::Get();
  if (with.cancel_voice_recording) with.cancel_voice_recording();
  if (_console) {
    _console->Close();
    // Without dropping the pointer, the next Update would open the console again while printLog is
    // set.
    _console.reset();
  }
  if (StartupFlow* startup = Live(with.startup)) {
    startup->ResetGame();
  } else {
    engine::Log::Warning("[GameApplication] no start-up flow to restart");
  }
}

void GameApplication::UnExtendLua(const std::string& bundle) {
  HostCollaborators& with = HostCollaborators::Get();
  std::string relative = bundle;
  std::replace(relative.begin(), relative.end(), '.', '/');
  // Joined as text: a bundle that starts with "/" stays under the source
  // directory instead of replacing it.
  std::filesystem::path dir =
      (with.lua_res_dir ? with.lua_res_dir() : std::string()) + "/" + relative;
  std::error_code ec;
  // The error_code form reports a failed lookup as false instead of throwing, so that case also
  // ends in the IOException. The check precedes the one for a live Lua host, so a missing
  // directory is reported even when nothing could be reloaded.
  if (!std::filesystem::is_directory(dir, ec)) {
    throw common::IOException("Could not find a part of the path '" + dir.string() + "'.");
  }
  std::vector<std::string> modules;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != decltype(it)(); ++it) {
    if (it->is_regular_file() && it->path().extension() == ".lua") {
      // For bundle "game.hall", a file Main.lua directly in game/hall becomes the module
      // "game.hall.Main".
      modules.push_back(bundle + "." + it->path().stem().string());
    }
  }
  // Directory iteration has no specified order; sorting makes the reload order repeatable.
  std::sort(modules.begin(), modules.end());
  if (!_luaClient || _luaClient->IsDestroyed()) return;
  for (const std::string& module : modules) _luaClient->Reload(module);
}

void GameApplication::set_MusicValue(int value) {
  if (value == _musicValue) return;
  _musicValue = value;
  if (musicSource) musicSource->set_volume(static_cast<float>(value) / 100.0f);
  StoreLevel(kMusicKey, value);
}

void GameApplication::set_SoundValue(int value) {
  if (value == _soundValue) return;
  _soundValue = value;
  ui::UiSound::SetVolume(static_cast<float>(value) / 100.0f);
  StoreLevel(kSoundKey, value);
}

void GameApplication::StoreLevel(const char* key, int value) {
  engine::Preferences::SetInt(key, value);
  // A store that cannot be written must not stop the level from applying.
  try {
    // Only IOException is absorbed here. The setters change the volume before storing, so the new
    // level is already in effect if saving fails.
    engine::Preferences::Save();
  } catch (const common::IOException& e) {
    engine::Log::Warning(std::string("[GameApplication] preferences not saved: ") + e.what());
  }
}

// Brings the source in line with the level and StopMusic, acting only when its playing state
// differs, so running music is not started anew each frame. Level 5 with StopMusic 0 plays, level
// 5 with StopMusic 1 pauses, and level 4 stops whatever StopMusic says.
void GameApplication::__PlayMusic() {
  if (!musicSource) return;
  if (_musicValue > kAudibleAbove) {
    if (_stopMusic <= 0) {
      if (!musicSource->isPlaying()) musicSource->Play();
    } else if (musicSource->isPlaying()) {
      musicSource->Pause();
    }
  } else if (musicSource->isPlaying()) {
    musicSource->Stop();
  }
}

std::shared_ptr<engine::AudioClip> GameApplication::LoadClip(
    const std::string& path, const std::optional<std::string>& group) {
  const auto& load = HostCollaborators::Get().load_audio_clip;
  return load ? load(path, group) : nullptr;
}

void GameApplication::PlayMuisc(const std::string& path) {
  auto clip = LoadClip(path, std::nullopt);
  // Only the clip is set here; __PlayMusic starts playback in a later Update if the level and
  // StopMusic allow it.
  if (musicSource) musicSource->set_clip(std::move(clip));
}

void GameApplication::PlayMuisc(const std::string& groupName, const std::string& path) {
  auto clip = LoadClip(path, groupName);
  if (musicSource) musicSource->set_clip(std::move(clip));
}

void GameApplication::PlayVoice(std::shared_ptr<engine::AudioClip> clip) {
  // Neither the music nor the sound level is consulted for voice.
  if (voiceSource) voiceSource->PlayOneShot(std::move(clip), 1.0f);
}

void GameApplication::PlaySound(const std::string& path) {
  // Tested before loading, so an inaudible sound costs no load and logs no warning about a missing
  // clip.
  if (_soundValue <= kAudibleAbove) return;
  PlaySoundClip(LoadClip(path, std::nullopt), path);
}

void GameApplication::PlaySound(const std::string& groupName, const std::string& path) {
  if (_soundValue <= kAudibleAbove) return;
  PlaySoundClip(LoadClip(path, groupName), groupName + "/" + path);
}

void GameApplication::PlaySoundClip(std::shared_ptr<engine::AudioClip> clip,
                                    const std::string& shown_path) {
  if (!clip) {
    engine::Log::Warning("[PlaySound] 音效资源缺失/加载失败: " + shown_path);
    return;
  }
  // The sound level already reached UiSound through set_SoundValue, so the full 1.0 is passed
  // rather than applying the level twice.
  ui::UiSound::PlayOneShot(std::move(clip), 1.0f);
}

void GameApplication::ShareLink(int id, const std::string& json_data,
                                std::shared_ptr<ScriptFunction> callback) {
  if (!buildApp) return;
  // Stored before the platform call, so an answer that arrives while ShareLink is still running
  // finds it.
  _share_callback = std::move(callback);
  if (AndroidServices* platform = Platform()) platform->ShareLink(id, json_data);
}

void GameApplication::_OnSharecallback() {
  if (!IsPresent(_share_callback)) return;
  ReleaseWhenDone release{_share_callback};
  // The share answer carries no result of its own, so the script receives 1 each time.
  _share_callback->Call(1);
}

void GameApplication::CopyToClipboard(const std::string& input) {
  if (AndroidServices* platform = Platform()) platform->CopyTextToClipboard(input);
}

int GameApplication::GetBatteryLevel() {
  if (!buildApp) return 100;
  AndroidServices* platform = Platform();
  if (platform == nullptr) return 100;
  float level = platform->GetBatteryLevel();
  // Must precede the clamp, which would let NaN through.
  if (!std::isfinite(level)) return 100;
  // Converting a float outside the range of int is undefined, hence the clamp before the cast. A
  // level of 87.9 gives 87.
  return static_cast<int>(std::floor(std::clamp(level, -1e6f, 1e6f)));
}

std::string GameApplication::GetRoomID() {
  AndroidServices* platform = Platform();
  return platform != nullptr ? platform->GetRoomID() : std::string();
}

void GameApplication::WXLogin(std::shared_ptr<ScriptFunction> callback) {
  // A pending callback doubles as the busy flag: a second request is answered at once with 1 and
  // "busy", and the first one stays in place.
  if (IsPresent(_wxlogin_callback)) {
    if (callback) {
      ReleaseWhenDone release{callback};
      callback->Call(1, "busy");
    }
    return;
  }
  _wxlogin_callback = std::move(callback);
  LoginCallbacks* login = Login();
  if (login != nullptr) login->BeginWeChatLogin();
  // Stays false both when there is no platform and when its call throws, so the two cases share
  // the failure path below.
  bool sent = false;
  try {
    if (AndroidServices* platform = Platform()) {
      platform->WXLogin();
      sent = true;
    }
  } catch (const std::exception& e) {
    engine::Log::Warning(std::string("[GameApplication] WXLogin failed: ") + e.what());
  }
  if (sent) return;
  if (login != nullptr) {
    login->WXAuthError("send_failed");
  } else {
    __OnWXCallBack(1, "send_failed");
  }
}

void GameApplication::__OnWXCallBack(int result, const std::string& json) {
  // Taken out of the member before the call, so the script may start a new WXLogin from inside its
  // callback without being told "busy", and the release afterwards touches only the old function.
  std::shared_ptr<ScriptFunction> callback = std::move(_wxlogin_callback);
  _wxlogin_callback.reset();
  if (!IsPresent(callback)) return;
  ReleaseWhenDone release{callback};
  callback->Call(result, json);
}

void GameApplication::InitBugly(const std::string&, const std::string&) {}

void GameApplication::SetBuglyUserID(const std::string& userid) {
  // The reporter exists only from StartGame on; an ID set earlier is dropped, not kept for later.
  if (_ex_reporter) _ex_reporter->setUserID(userid);
}

void GameApplication::AddBuglyUserValue(const std::string& key, const std::string& value) {
  if (_ex_reporter) _ex_reporter->AddUserValue(key, value);
}

void GameApplication::InitBaiduMap(const std::string&) {}

}  // namespace roomshell
