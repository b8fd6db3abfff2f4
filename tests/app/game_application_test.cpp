/*
 * Runs GameApplication on a real engine with fakes in the HostCollaborators slots; the fakes
 * record the calls that reach them and the tests read those records. The fixture clears and fills
 * the slots before a host is added, because adding the component already runs its set-up. Stored
 * levels go through the preference file and an engine restart, as on a real start. Login and share
 * tests step one frame first, since the answer handlers are registered in Start.
 */
#include "app/game_application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/audio_clip.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/preferences.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"
#include "ui/toolkit.h"
#include "ui/ui_sound.h"

namespace roomshell {

namespace {

// A script function that records how it was called.
class RecordingFunction : public ScriptFunction {
 public:
  // Turns false on release, which frees the login slot: a new login is accepted once the earlier
  // function no longer counts as present.
  bool IsPresent() const override { return !released; }
  void Call(int result) override { calls.push_back(std::to_string(result)); }
  void Call(int result, const std::string& text) override {
    // Recorded before the throw below, so a raising call still leaves its trace. Result 1 with
    // "busy" becomes "1:busy"; the overload without text records just "1".
    calls.push_back(std::to_string(result) + ":" + text);
    if (throws) throw std::runtime_error("script error");
  }
  void Release() override { released = true; }

  std::vector<std::string> calls;
  bool released = false;
  bool throws = false;
};

class FakePlatform : public AndroidServices {
 public:
  void ShareLink(int id, const std::string& json) override {
    // Joined without a separator: id 3 with "{}" is recorded as "3{}".
    shared.push_back(std::to_string(id) + json);
  }
  void CopyTextToClipboard(const std::string& input) override { clipboard = input; }
  float GetBatteryLevel() override { return battery; }
  std::string GetRoomID() override { return "room-7"; }
  void WXLogin() override {
    // Counted before the throw, so a failed attempt is counted too.
    ++logins;
    if (login_throws) throw std::runtime_error("activity gone");
  }

  std::vector<std::string> shared;
  std::string clipboard;
  float battery = 57.9f;
  int logins = 0;
  bool login_throws = false;
};

// Stands in for the login receiver: answers arrive through `auth`.
class FakeLogin : public LoginCallbacks {
 public:
  void SetAuthCallback(std::function<void(int, std::string)> cb) override { auth = std::move(cb); }
  void SetShareCallback(std::function<void()> cb) override { share = std::move(cb); }
  void BeginWeChatLogin() override { ++begun; }
  // Sends the reason down the same handler as a login answer, with result 1. The handler must have
  // been set by then, because calling an empty std::function throws.
  void WXAuthError(const std::string& reason) override { auth(1, reason); }

  std::function<void(int, std::string)> auth;
  std::function<void()> share;
  int begun = 0;
};

class FakeRuntime : public NetworkRuntime {
 public:
  void init() override { events.push_back("init"); }
  // Counted apart from events, so that events holds just init, timeout and destroy however many
  // frames run.
  void update() override { ++updates; }
  void destroy() override { events.push_back("destroy"); }
  void SetTimeoutTime(int seconds) override {
    events.push_back("timeout " + std::to_string(seconds));
  }
  std::vector<std::string> events;
  int updates = 0;
};

class FakeConsole : public DebugConsole {
 public:
  // The log belongs to the fixture, not the console, so its lines can still be read after the
  // application has dropped the console.
  explicit FakeConsole(std::vector<std::string>* log) : log_(log) {}
  void Open() override { log_->push_back("open"); }
  void Close() override { log_->push_back("close"); }

 private:
  std::vector<std::string>* log_;
};

class FakeLuaHost : public LuaHost {
 public:
  void OnApplicationPause1() override { events.push_back("pause"); }
  void OnApplicationActive() override { events.push_back("active"); }
  void Reload(const std::string& module) override { events.push_back("reload " + module); }
  std::vector<std::string> events;
};

class FakeFlow : public StartupFlow {
 public:
  void ResetGame() override { ++resets; }
  int resets = 0;
};

class GameApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = engine_test::MakeTempDir("roomshell-app-");
    StartEngine();
    HostCollaborators& with = HostCollaborators::Get();
    // Starts from empty slots, so a slot one test fills, such as lua_res_dir, cannot leak into the
    // next.
    with = HostCollaborators{};
    with.network = [this] { return &runtime_; };
    with.platform = [this] { return &platform_; };
    with.login = [this] { return &login_; };
    with.startup = [this] { return &flow_; };
    with.cancel_voice_recording = [this] { ++voice_cancels_; };
    with.make_console = [this] { return std::make_unique<FakeConsole>(&console_log_); };
    with.add_lua_host = [](engine::GameObject& go, bool) { return go.AddComponent<FakeLuaHost>(); };
    // Notes each request as "group|path", or the bare path without a group. A path beginning with
    // "missing" yields no clip; the group is not looked at. Other clips have 36000 samples at 600
    // per second, long enough not to run out in the few frames a test steps.
    with.load_audio_clip = [this](const std::string& path, const std::optional<std::string>& g) {
      loads_.push_back(g ? *g + "|" + path : path);
      if (path.starts_with("missing")) return std::shared_ptr<engine::AudioClip>();
      return engine::AudioClip::Create(path, 60 * 600, 1, 600);  // a minute long
    };
  }

  void TearDown() override {
    // The host goes before its engine, and both go before the directory that holds the engine's
    // data paths is deleted.
    app_.reset();
    engine_.reset();
    test_support::ResetProcessState();
    std::filesystem::remove_all(dir_);
  }

  void StartEngine() {
    app_.reset();
    // Without this reset, make_unique below would construct the new engine while the old one was
    // still alive. The data directory stays the same, so saved preferences carry over.
    engine_.reset();
    engine::EngineOptions options;
    options.persistent_data_path = dir_ / "data";
    options.installed_data_path = dir_ / "installed";
    options.manual_clock = true;
    engine_ = std::make_unique<engine::Engine>(options);
  }

  // The host as the scene provides it, with its two audio sources.
  void AddHost() {
    auto go = engine::GameObject::Create("GameApplication");
    GameApplication::SceneSettings settings;
    settings.musicSource = go->AddComponent<engine::AudioSource>();
    settings.voiceSource = go->AddComponent<engine::AudioSource>();
    // Set-up happens inside this call, before any frame, so both audio sources must already be in
    // the settings.
    app_ = go->AddComponent<GameApplication>(settings);
  }

  void StoreLevels(std::optional<int> music, std::optional<int> sound) {
    // An empty optional leaves the key unwritten, which is how a first start without stored levels
    // is set up.
    if (music) engine::Preferences::SetInt("music", *music);
    if (sound) engine::Preferences::SetInt("sound", *sound);
    engine::Preferences::Save();
    StartEngine();  // a fresh start reads the stored file
  }

  int StoredOnDisk(const char* key) {
    // Opens a second store on the same file, so a value that was set but not yet saved does not
    // count. The fallback -999 is no level used here and marks an absent key.
    engine::PreferenceStore disk(engine_->preferences().file());
    return disk.GetInt(key, -999);
  }

  std::filesystem::path dir_;
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<GameApplication> app_;
  FakeRuntime runtime_;
  FakePlatform platform_;
  FakeLogin login_;
  FakeFlow flow_;
  int voice_cancels_ = 0;
  std::vector<std::string> console_log_;
  std::vector<std::string> loads_;
};

TEST_F(GameApplicationTest, AwakeSetsUpInOrderAndQuitTearsDown) {
  AddHost();
  EXPECT_EQ(GameApplication::Instance(), app_.get());
  EXPECT_TRUE(app_->buildApp);
  EXPECT_FALSE(app_->accountTest);
  // The exact list pins the order: init comes before the timeout is set, and both happen without a
  // frame having run.
  EXPECT_EQ(runtime_.events, (std::vector<std::string>{"init", "timeout 10"}));
  engine_->RunFrames(3);
  EXPECT_EQ(runtime_.updates, 3);
  engine_->Quit();
  EXPECT_EQ(runtime_.events.back(), "destroy");
}

// One stored level and what must follow from it. An empty stored value means the key is absent,
// while level is what the host then reports.
struct LevelCase {
  std::optional<int> stored;
  int level;
  bool music_plays;
  float ui_volume;
  bool sound_plays;
};

class GameApplicationLevels : public GameApplicationTest,
                              public ::testing::WithParamInterface<LevelCase> {};

TEST_P(GameApplicationLevels, StoredLevelsDecideWhatIsHeard) {
  const LevelCase& c = GetParam();
  // The same number goes into music and sound, so one row checks both rules.
  StoreLevels(c.stored, c.stored);
  AddHost();
  EXPECT_EQ(app_->MusicValue(), c.level);
  EXPECT_EQ(app_->SoundValue(), c.level);
  EXPECT_FLOAT_EQ(ui::UiSound::volume(), c.ui_volume);
  if (c.level != 0) {
    EXPECT_FLOAT_EQ(app_->musicSource->volume(), c.level / 100.0f);
  }

  app_->PlayMuisc("music/theme");
  // PlayMuisc sets the clip, but playback starts in a frame, so the result can be read only after
  // stepping.
  engine_->RunFrames(2);
  EXPECT_EQ(app_->musicSource->isPlaying(), c.music_plays);

  app_->PlaySound("sound/click");
  auto ui_source = ui::UiSound::source();
  // The sound source may not exist if nothing was played; that counts as silence, like a source
  // with no one-shots.
  EXPECT_EQ(ui_source != nullptr && !ui_source->oneShots().empty(), c.sound_plays);
}

INSTANTIATE_TEST_SUITE_P(Levels, GameApplicationLevels,
                         ::testing::Values(LevelCase{0, 0, false, 0.0f, false},
                                           LevelCase{4, 4, false, 0.04f, false},
                                           LevelCase{5, 5, true, 0.05f, true},
                                           LevelCase{100, 100, true, 1.0f, true},
                                           LevelCase{std::nullopt, 50, true, 0.5f, true}));

TEST_F(GameApplicationTest, AbsentLevelsAreStoredAsFiftyAtOnce) {
  AddHost();
  // Read from disk with no frame or quit in between, so the default must have been saved during
  // set-up.
  EXPECT_EQ(StoredOnDisk("music"), 50);
  EXPECT_EQ(StoredOnDisk("sound"), 50);
}

TEST_F(GameApplicationTest, UnchangedLevelWritesNoPreference) {
  StoreLevels(30, 40);
  AddHost();
  // The keys are removed after the host has read them, so any write by the setters would show up
  // as a key that exists again.
  engine::Preferences::DeleteKey("music");
  engine::Preferences::DeleteKey("sound");
  app_->set_MusicValue(30);
  app_->set_SoundValue(40);
  EXPECT_FALSE(engine::Preferences::HasKey("music"));
  EXPECT_FALSE(engine::Preferences::HasKey("sound"));

  // One step away from the current 30 is already a change: it is saved, and the volume becomes 31
  // / 100 = 0.31.
  app_->set_MusicValue(31);
  app_->set_SoundValue(0);
  EXPECT_EQ(StoredOnDisk("music"), 31);  // saved at once
  EXPECT_EQ(StoredOnDisk("sound"), 0);
  EXPECT_FLOAT_EQ(app_->musicSource->volume(), 0.31f);
  EXPECT_FLOAT_EQ(ui::UiSound::volume(), 0.0f);
}

// Music plays while StopMusic is zero or below and the level is at least 5. A positive StopMusic
// pauses and keeps the position; a level below 5 stops, so the next start is from the beginning.
TEST_F(GameApplicationTest, MusicRuleFrameByFrameUnderStopMusic) {
  AddHost();
  engine::AudioSource& music = *app_->musicSource;
  app_->set_StopMusic(2);
  app_->PlayMuisc("music/theme");
  ASSERT_NE(music.clip(), nullptr);  // the clip is set, playback waits

  struct Frame {
    const char* what;
    std::function<void()> act;
    bool playing;
    std::function<void()> check;
  };
  auto nothing = [] {};
  double paused_at = 0;
  // The rows form one sequence and must keep their order: each starts from the state the previous
  // one left, and paused_at is filled by the pausing row for the rows after it.
  std::vector<Frame> frames = {
      {"StopMusic 2: stays off", nothing, false, nothing},
      {"StopMusic 1: still off", [&] { app_->set_StopMusic(1); }, false, nothing},
      {"StopMusic 0: starts", [&] { app_->set_StopMusic(0); }, true, nothing},
      {"keeps playing", nothing, true, nothing},
      {"StopMusic 1: pauses", [&] { app_->set_StopMusic(1); }, false,
       [&] { paused_at = music.time(); }},
      {"stays paused where it was", nothing, false,
       [&] {
         // A position above zero shows that the music had really advanced; otherwise a restart
         // from the beginning would pass for a resume.
         EXPECT_GT(paused_at, 0);
         EXPECT_DOUBLE_EQ(music.time(), paused_at);
       }},
      {"StopMusic -3: resumes from the same point", [&] { app_->set_StopMusic(-3); }, true,
       [&] { EXPECT_DOUBLE_EQ(music.time(), paused_at); }},
      {"and moves on from there", nothing, true,
       [&] {
         EXPECT_GT(music.time(), paused_at);
         // The upper bound rules out a jump: the position may move on by about a frame, not skip
         // ahead.
         EXPECT_LT(music.time(), paused_at + 0.05);
       }},
      {"level 4: stops", [&] { app_->set_MusicValue(4); }, false, nothing},
      {"level 5: plays again from the start", [&] { app_->set_MusicValue(5); }, true,
       [&] { EXPECT_LT(music.time(), 0.05); }},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    f.act();
    // The change is made first and one frame follows, because the frame applies the rule to the
    // source.
    engine_->Step();
    EXPECT_EQ(music.isPlaying(), f.playing);
    f.check();
  }
}

TEST_F(GameApplicationTest, PlayLoadsThroughTheAssetLoader) {
  AddHost();
  std::vector<std::string> warnings;
  int id =
      engine::Log::Subscribe([&](const std::string& text, const std::string&, engine::LogType t) {
        // Keeps warnings alone, so other log lines cannot disturb the exact comparison below.
        if (t == engine::LogType::Warning) warnings.push_back(text);
      });
  // With two arguments the group comes first and the path second; the loader sees "bgm|music/a",
  // and the fake names the clip after the path.
  app_->PlayMuisc("bgm", "music/a");
  EXPECT_EQ(app_->musicSource->clip()->name(), "music/a");
  app_->PlayMuisc("missing/music");
  EXPECT_EQ(app_->musicSource->clip(), nullptr);  // a missing music clip leaves none

  app_->PlaySound("missing/click");
  app_->PlaySound("fx", "missing/boom");
  // The subscriber holds a reference to the local list, so it must be removed before the test
  // returns.
  engine::Log::Unsubscribe(id);
  // Just the two sounds warn, with group and path joined by a slash; the missing music clip is not
  // in the list.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"[PlaySound] 音效资源缺失/加载失败: missing/click",
                                      "[PlaySound] 音效资源缺失/加载失败: fx/missing/boom"}));
  EXPECT_EQ(loads_, (std::vector<std::string>{"bgm|music/a", "missing/music", "missing/click",
                                              "fx|missing/boom"}));

  auto voice = engine::AudioClip::Create("voice", 600, 1, 600);
  app_->voiceSource->PlayOneShot(engine::AudioClip::Create("earlier", 600, 1, 600));
  app_->PlayVoice(voice);
  ASSERT_EQ(app_->voiceSource->oneShots().size(), 2u);  // nothing already playing is stopped
  EXPECT_EQ(app_->voiceSource->oneShots()[1].clip, voice);
  EXPECT_EQ(app_->voiceSource->oneShots()[1].volumeScale, 1.0f);
}

TEST_F(GameApplicationTest, SecondLoginIsBusyAndLateAnswersCallNothing) {
  AddHost();
  engine_->Step();  // Start registers the handlers
  auto first = std::make_shared<RecordingFunction>();
  auto second = std::make_shared<RecordingFunction>();
  app_->WXLogin(first);
  // The first login is still waiting, so this one is answered and released at once. Neither the
  // platform nor the receiver hears of it, and both counters stay at 1.
  app_->WXLogin(second);
  EXPECT_EQ(second->calls, std::vector<std::string>{"1:busy"});
  EXPECT_TRUE(second->released);
  EXPECT_TRUE(first->calls.empty());
  EXPECT_EQ(platform_.logins, 1);
  EXPECT_EQ(login_.begun, 1);

  login_.auth(0, R"({"code":"abc"})");
  EXPECT_EQ(first->calls, std::vector<std::string>{R"(0:{"code":"abc"})"});
  EXPECT_TRUE(first->released);
  // The function was released with the first answer, so this second one finds nobody to call and
  // must not raise.
  login_.auth(0, R"({"code":"late"})");
  EXPECT_EQ(first->calls.size(), 1u);

  // A released function counts as absent: a new login may start.
  auto third = std::make_shared<RecordingFunction>();
  third->throws = true;
  app_->WXLogin(third);
  // The script's error passes through the handler to whoever delivered the answer; it is not
  // swallowed.
  EXPECT_THROW(login_.auth(1, "authorization_failed"), std::runtime_error);
  EXPECT_TRUE(third->released);  // released although the script raised
}

TEST_F(GameApplicationTest, UnreachableActivityEndsLoginWithSendFailed) {
  AddHost();
  engine_->Step();
  platform_.login_throws = true;
  auto callback = std::make_shared<RecordingFunction>();
  // The platform's exception must not leave WXLogin: it becomes result 1 with "send_failed", and
  // the function is released so that a later login can start.
  app_->WXLogin(callback);
  EXPECT_EQ(callback->calls, std::vector<std::string>{"1:send_failed"});
  EXPECT_TRUE(callback->released);
}

TEST_F(GameApplicationTest, ShareCallsBackOnceAndNotAtAllInEditorMode) {
  AddHost();
  engine_->Step();
  auto callback = std::make_shared<RecordingFunction>();
  app_->ShareLink(3, "{}", callback);
  EXPECT_EQ(platform_.shared, std::vector<std::string>{"3{}"});
  login_.share();
  // A repeated share message is harmless, because the first one used up and released the callback.
  login_.share();
  EXPECT_EQ(callback->calls, std::vector<std::string>{"1"});
  EXPECT_TRUE(callback->released);

  // With buildApp off the share does not reach the platform, and the callback is not kept for a
  // later share message either.
  app_->buildApp = false;
  auto ignored = std::make_shared<RecordingFunction>();
  app_->ShareLink(4, "{}", ignored);
  login_.share();
  EXPECT_TRUE(ignored->calls.empty());
  EXPECT_EQ(platform_.shared.size(), 1u);
}

TEST_F(GameApplicationTest, PlatformPassThroughs) {
  AddHost();
  struct {
    float platform;
    bool build_app;
    // The fraction is cut off, not rounded: 57.9 gives 57 and 0.2 gives 0. With buildApp off the
    // answer is 100 whatever the platform reports.
    int expected;
  } cases[] = {{57.9f, true, 57}, {100.0f, true, 100}, {0.2f, true, 0}, {57.9f, false, 100}};
  for (const auto& c : cases) {
    platform_.battery = c.platform;
    app_->buildApp = c.build_app;
    EXPECT_EQ(app_->GetBatteryLevel(), c.expected) << c.platform;
  }
  app_->CopyToClipboard("copied");
  EXPECT_EQ(platform_.clipboard, "copied");
  EXPECT_EQ(app_->GetRoomID(), "room-7");

  HostCollaborators::Get().platform = nullptr;  // a scene without the bridge
  // The last row above left buildApp off, which alone would give 100. Turning it on shows that the
  // missing platform is what yields 100 and an empty room id.
  app_->buildApp = true;
  EXPECT_EQ(app_->GetBatteryLevel(), 100);
  EXPECT_EQ(app_->GetRoomID(), "");
}

TEST_F(GameApplicationTest, StartRestartAndTheConsoleFollowingPrintLog) {
  AddHost();
  app_->RestartGame();  // no console yet: still resets
  EXPECT_EQ(flow_.resets, 1);
  EXPECT_EQ(voice_cancels_, 1);

  app_->StartGame();
  auto host = std::dynamic_pointer_cast<FakeLuaHost>(app_->luaClient());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(app_->gameObject()->GetComponent<LuaHost>(), host);
  // The console follows the flag in a frame, not on assignment, so each change needs its own step;
  // two changes within one frame would not show as open and close.
  app_->printLog = true;
  engine_->Step();
  app_->printLog = false;
  engine_->Step();
  EXPECT_EQ(console_log_, (std::vector<std::string>{"open", "close"}));

  engine_->SetPaused(true);
  engine_->SetPaused(false);
  EXPECT_EQ(host->events, (std::vector<std::string>{"pause", "active"}));

  // A restart after a started game drops both the script host and the console, besides calling
  // ResetGame for the second time.
  app_->RestartGame();
  EXPECT_EQ(app_->luaClient(), nullptr);
  EXPECT_EQ(app_->console(), nullptr);
  EXPECT_EQ(console_log_.back(), "close");
  EXPECT_EQ(flow_.resets, 2);
  engine_->SetPaused(true);  // the forgotten host hears nothing more
  EXPECT_EQ(host->events.size(), 2u);
}

TEST_F(GameApplicationTest, UnExtendLuaReloadsEveryModuleOfTheBundle) {
  std::filesystem::path lua_dir = dir_ / "lua";
  // Covers a module directly in the bundle, one in a subdirectory, a file that is not a script and
  // a script outside the bundle.
  std::filesystem::create_directories(lua_dir / "game/extend/sub");
  for (const char* f :
       {"game/extend/a.lua", "game/extend/sub/b.lua", "game/extend/notes.txt", "game/other.lua"}) {
    std::ofstream(lua_dir / f) << "return {}";
  }
  HostCollaborators::Get().lua_res_dir = [&] { return lua_dir.string(); };
  AddHost();
  app_->StartGame();
  auto host = std::dynamic_pointer_cast<FakeLuaHost>(app_->luaClient());
  app_->UnExtendLua("game.extend");
  // "game.extend" is read as the directory game/extend. The subdirectory does not enter the module
  // name: sub/b.lua reloads as "game.extend.b", not "game.extend.sub.b".
  EXPECT_EQ(host->events,
            (std::vector<std::string>{"reload game.extend.a", "reload game.extend.b"}));
  // A bundle without a directory raises an error instead of reloading nothing.
  EXPECT_THROW(app_->UnExtendLua("game.none"), common::IOException);
}

TEST_F(GameApplicationTest, AppVersionIsOneObjectUpdatedInPlace) {
  Version* before = &GameApplication::AppVersion();
  std::string saved = before->ToString();
  EXPECT_FALSE(Version("1.1.0").ContainAll(GameApplication::AppVersion()));
  // FillData copies the numbers into the existing object, so references taken earlier stay valid
  // and see the new version.
  GameApplication::AppVersion().FillData(Version("2.0.1"));
  EXPECT_EQ(&GameApplication::AppVersion(), before);
  EXPECT_EQ(GameApplication::AppVersion().ToString(), "2.0.1");
  // The version outlives this test's host, so the old value is put back for the tests that follow.
  GameApplication::AppVersion().FillData(Version(saved));
}

}  // namespace

}  // namespace roomshell
