// GameApplication: the application's entry point and its one long-lived
// host object, a scene component of which there is exactly one.
//
// On awake it sets up the network runtime, has the UI loaders and the UI
// renderer installed (the screen is drawn at the end of every frame that
// changed the UI), applies the process settings and restores the music and
// sound levels from the preference store ("music", "sound"; 50 when
// absent). Levels run from 0 to 100; above 4 is audible. Every frame it
// pumps the network runtime, applies the music rule (__PlayMusic) and opens
// or closes the debug console after printLog. It starts the Lua host when
// start-up reports the release ready (StartGame) and tears the game down
// again for a restart (RestartGame). Levels, StopMusic, GameInfo and
// AppVersion survive a restart.
//
// Everything it reaches in other subsystems, the console and the crash
// reporter it makes included, goes through HostCollaborators; see there for
// who fills the slots and what an empty one means. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/host_collaborators.h"
#include "app/version.h"
#include "engine/audio_source.h"
#include "engine/component.h"

namespace roomshell {

class GameApplication : public engine::Component {
 public:
  static constexpr int kAudibleAbove = 4;
  static constexpr int kDefaultLevel = 50;
  static constexpr const char* kMusicKey = "music";
  static constexpr const char* kSoundKey = "sound";
  static constexpr int kNetTimeoutSeconds = 10;

  // The instance, from its Awake until it is destroyed; null otherwise.
  static GameApplication* Instance();
  // "1.1.0" until the bootstrap overwrites it in place with the release's
  // version; the object itself is never replaced.
  static Version& AppVersion();
  // For Lua only.
  static inline bool HideSdk = false;

  // What the scene sets before the component wakes up.
  struct SceneSettings {
    bool buildApp = false;
    bool printLog = false;
    std::shared_ptr<engine::AudioSource> musicSource;
    std::shared_ptr<engine::AudioSource> voiceSource;
  };

  GameApplication() = default;
  explicit GameApplication(SceneSettings settings)
      : buildApp(settings.buildApp),
        printLog(settings.printLog),
        musicSource(std::move(settings.musicSource)),
        voiceSource(std::move(settings.voiceSource)) {}

  // Scene settings.
  bool buildApp = false;
  bool printLog = false;
  bool accountTest = false;
  std::shared_ptr<engine::AudioSource> musicSource;
  std::shared_ptr<engine::AudioSource> voiceSource;

  // While above 0 the music is paused.
  int StopMusic() const { return _stopMusic; }
  void set_StopMusic(int value) { _stopMusic = value; }
  // The selected release's init JSON, for Lua.
  const std::string& GameInfo() const { return _gameInfo; }
  void set_GameInfo(std::string info) { _gameInfo = std::move(info); }

  int MusicValue() const { return _musicValue; }
  void set_MusicValue(int value);
  int SoundValue() const { return _soundValue; }
  void set_SoundValue(int value);

  void Awake() override;
  void Start() override;
  void Update() override;
  void OnApplicationPause(bool paused) override;
  void OnApplicationQuit() override;
  void OnDestroy() override;

  void StartGame();
  void RestartGame();
  // Reloads every module of the "."-separated bundle prefix from the Lua
  // source directory; throws IOException when that directory is missing.
  void UnExtendLua(const std::string& bundle);

  void PlayMuisc(const std::string& path);
  void PlayMuisc(const std::string& groupName, const std::string& path);
  void PlayVoice(std::shared_ptr<engine::AudioClip> clip);
  void PlaySound(const std::string& path);
  void PlaySound(const std::string& groupName, const std::string& path);

  void ShareLink(int id, const std::string& json_data, std::shared_ptr<ScriptFunction> callback);
  void CopyToClipboard(const std::string& input);
  int GetBatteryLevel();
  std::string GetRoomID();
  void WXLogin(std::shared_ptr<ScriptFunction> callback);

  void InitBugly(const std::string& androidID, const std::string& iosID);
  void SetBuglyUserID(const std::string& userid);
  void AddBuglyUserValue(const std::string& key, const std::string& value);
  void InitBaiduMap(const std::string& id);

  // The handlers the login callback receiver calls.
  void _OnSharecallback();
  void __OnWXCallBack(int result, const std::string& json);

  const std::shared_ptr<LuaHost>& luaClient() const { return _luaClient; }
  DebugConsole* console() const { return _console.get(); }

 private:
  void __PlayMusic();
  void StoreLevel(const char* key, int value);
  std::shared_ptr<engine::AudioClip> LoadClip(const std::string& path,
                                              const std::optional<std::string>& group);
  void PlaySoundClip(std::shared_ptr<engine::AudioClip> clip, const std::string& shown_path);

  std::shared_ptr<LuaHost> _luaClient;
  int _stopMusic = 0;
  std::string _gameInfo;
  int _musicValue = 0;
  int _soundValue = 0;
  std::unique_ptr<DebugConsole> _console;
  std::unique_ptr<CrashReporter> _ex_reporter;
  std::shared_ptr<ScriptFunction> _share_callback;
  std::shared_ptr<ScriptFunction> _wxlogin_callback;
};

}  // namespace roomshell
