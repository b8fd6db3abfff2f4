// One game program that calls every class and member of the script API, run
// by the real Lua host from a release built in the test, on a phone made of
// the simulated host activity and device services, against the reference
// voice, share picture and room servers on loopback and the HTTPS channel.
// The program (lua/script_api_coverage.lua) checks each member's result or
// effect and names the member when a check fails; the list of members it
// must reach (script_api_members.h, held to the bindings by the census
// test) makes a member the program does not reach fail too.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/builtin_ui_packages.h"
#include "app/host_collaborators.h"
#include "app/lua_const.h"
#include "app/script_api.h"
#include "common/atomic_file.h"
#include "engine/android_bridge.h"
#include "engine/audio_clip.h"
#include "engine/audio_source.h"
#include "engine/location.h"
#include "engine/microphone.h"
#include "engine/paths.h"
#include "engine/permission.h"
#include "engine/preferences.h"
#include "engine/screen.h"
#include "engine/texture.h"
#include "host/device_services.h"
#include "host/host_activity.h"
#include "lua/lua_class.h"
#include "lua/lua_exception.h"
#include "lua/lua_state.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "platform/pictures_script_api.h"
#include "platform/platform_android.h"
#include "platform/sdk_call_back.h"
#include "platform/voice.h"
#include "platform/voice_script_api.h"
#include "tests/app/lua_host_fixture.h"
#include "tests/app/script_api_members.h"
#include "tests/support/media_fixture.h"
#include "tests/support/process_state.h"
#include "tests/support/texture_decoders.h"
#include "tools/server/room_service.h"
#include "tools/server/share_picture_service.h"
#include "tools/server/tcp_room_server.h"
#include "tools/server/voice_service.h"
#include "ui/button.h"
#include "ui/graph.h"

namespace roomshell {

namespace app_test {
namespace {

namespace fs = std::filesystem;

// The path is built from __FILE__, so the Lua program is read from the source tree when the test
// runs. A change to it needs no rebuild, but the sources have to be present.
std::string ProgramText() {
  return common::ReadFile(fs::path(__FILE__).parent_path() / "lua" / "script_api_coverage.lua");
}

// The samples form a sawtooth that climbs from 0.00 to 0.49 and starts again every 50 samples;
// sample 120, for example, is 20 / 100 = 0.20. They stay well inside the range of -1 to 1, so
// nothing clips.
std::string WavOf(size_t samples) {
  std::vector<float> pcm(samples);
  for (size_t i = 0; i < samples; ++i) pcm[i] = static_cast<float>(i % 50) / 100.0f;
  const common::Bytes wav = store_test::Wav(pcm, 1, 8000, 16);
  return std::string(wav.begin(), wav.end());
}

// Copying by iterators keeps zero bytes, which a PNG contains and at which a C string would end.
std::string PngText(int width, int height) {
  const common::Bytes png = store_test::Png(width, height, false);
  return std::string(png.begin(), png.end());
}

// A UI package with a graph to show a prefab in and a button to click.
constexpr const char* kTablePackage = R"({
  "name": "Table",
  "components": [
    {"name": "Seat", "width": 200, "height": 200,
     "children": [{"name": "avatar", "type": "graph", "width": 100, "height": 100},
                  {"name": "sit", "type": "button", "title": "坐下", "y": 120, "width": 100, "height": 40}]}
  ]
})";

// What the host's crash reporter receives and how often the game restarted.
struct Recorded {
  // Entries are appended in call order: a user ID of 7 followed by the value level = 3 gives
  // "user=7;level=3;". The program can thus check order and content with one comparison.
  std::string reported;
  int restarts = 0;
};

// Keeps a reference to the fixture's record and owns nothing, so what was reported can still be
// read after the reporter itself is gone. The record has to outlive it.
class RecordingReporter final : public CrashReporter {
 public:
  explicit RecordingReporter(Recorded& r) : r_(r) {}
  void setUserID(const std::string& userid) override { r_.reported += "user=" + userid + ";"; }
  void AddUserValue(const std::string& key, const std::string& value) override {
    r_.reported += key + "=" + value + ";";
  }

 private:
  Recorded& r_;
};

class CountingStartup final : public StartupFlow {
 public:
  explicit CountingStartup(Recorded& r) : r_(r) {}
  // Counts the request and starts nothing, so the test can go on to inspect the host after the
  // program has asked for its restart.
  void ResetGame() override { ++r_.restarts; }

 private:
  Recorded& r_;
};

// Declared ahead of its definition because the pointer below needs the name. That pointer is the
// only way from the probe's functions, which capture nothing, to the running test.
class ScriptApiCoverageTest;
ScriptApiCoverageTest* g_test = nullptr;

// The test's view for the program, bound as TestProbe.
struct TestProbe {};

// SetUp works in a fixed order: simulated device and collaborators, then the scene object, then
// the script API registrations, then the loopback servers. The program starts later, in the test
// body, and finds all of them in place. Much of what is set here belongs to the process and not to
// the fixture, so TearDown has to put it back.
class ScriptApiCoverageTest : public LuaHostTest {
 protected:
  void SetUp() override {
    LuaHostTest::SetUp();
    // Leaving before g_test is set is what sends TearDown down its short path. A line that changes
    // process state must not move above this one, or a skipped test would leave the change behind.
    if (IsSkipped()) return;
    g_test = this;
    // Local times of Game.Utils.GetTime in a fixed zone.
    const char* tz = std::getenv("TZ");
    // The value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid afterwards. An empty optional records that TZ was not set at all.
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    // The sign in a POSIX zone is reversed: UTC-8 lies eight hours east, so midnight UTC reads as
    // 08:00 local time. tzset() makes the C library take up the new value.
    setenv("TZ", "UTC-8", 1);
    tzset();

    host::DeviceProfile profile;
    profile.battery = 57.9;
    profile.room_id = "778812";
    profile.wechat.code = "code-from-wechat";
    profile.pick_image.result = host::PickImageProfile::Result::Base64;
    profile.pick_image.base64 = "cGljdHVyZQ==";
    profile.location.enabled = true;
    profile.location.latitude = 31.25;
    profile.location.longitude = 121.5;
    // The services and the activity below are installed from the same profile, so it has to be
    // filled in completely first.
    host::InstallDeviceServices(profile);
    // The input is a static setting of the microphone. It lets a recording contain sound without a
    // real device, and TearDown sets it back to silence for later tests.
    engine::Microphone::SetInput(engine::MicrophoneInput::Tone(440, 0.5));
    activity_ = host::HostActivity::Install(profile);

    HostCollaborators& with = HostCollaborators::Get();
    // Every reporter made here writes to the one recorded_, so a second reporter adds to the text
    // and does not start a new one. The startup collaborator is a plain pointer to a member, which
    // the host may use but must not delete.
    with.make_reporter = [this] { return std::make_unique<RecordingReporter>(recorded_); };
    with.startup = [this] { return &startup_; };
    // The host's scene object again, now with the login and share receiver
    // beside the application host from the start, as the start-up scene
    // has it.
    engine::GameObject::Destroy(scene_.get());
    // The fixture drops its own references and steps one frame before it creates the new object.
    // This gives the engine a frame to finish with the old one before another object takes over
    // the callback name.
    app_.reset();
    scene_.reset();
    engine_->Step();
    scene_ = engine::GameObject::Create(host::kDefaultCallbackObject);
    GameApplication::SceneSettings settings;
    // The audio sources are created on the scene object first, because GameApplication receives
    // its settings while it is being added. The fixture also reads voiceSource later, to list the
    // clips played on it.
    settings.buildApp = true;
    settings.musicSource = scene_->AddComponent<engine::AudioSource>();
    settings.voiceSource = scene_->AddComponent<engine::AudioSource>();
    app_ = scene_->AddComponent<GameApplication>(settings);
    scene_->AddComponent<PlatformAndroid>();
    scene_->AddComponent<SDKCallBack>();
    // The registrations come before StartGame, which the test body calls, so the program's Lua
    // state is set up with the voice, picture and probe tables. BindProbe is passed as a plain
    // function and remains registered after this test.
    RegisterBuiltinUiPackages();
    RegisterVoiceScriptApi();
    RegisterPicturesScriptApi();
    ScriptApi::Add(&BindProbe);
    engine_->Step();

    // Port 0 lets the system choose a free port, which Url() later reads from the running service.
    // The voice files go below the test's own directory, and VoiceStored looks for them there.
    voice_ = std::make_unique<room_server::VoiceService>(dir_ / "voice", "127.0.0.1", 0);
    voice_->start();
    share_ = std::make_unique<room_server::SharePictureService>("127.0.0.1", 0);
    share_->start();
    tcp_ = std::make_unique<room_server::TcpRoomServer>(room_server::TcpOptions{}, rooms_);
    // Bound before the thread starts, so the port is known when the program asks for "tcp".
    tcp_->listen();
    tcp_thread_ = std::thread([this] { tcp_->run(); });

    // These two files are what the address "files" leads to: the program appends "hello.txt" or
    // "picture.png" to it.
    channel_->Put("files/hello.txt", common::Bytes{'h', 'e', 'l', 'l', 'o'});
    channel_->Put("files/picture.png", store_test::Png(3, 2, false));
    // The directory UnExtendLua reloads the modules of.
    common::AtomicReplace(fs::path(LuaConst::luaResDir()) / "game" / "rules.lua", "return {}\n");
  }

  void TearDown() override {
    // The pointer differs from this object only when SetUp stopped at the skip. Nothing of this
    // fixture was installed then, so only the base has to clean up.
    if (g_test != this) {  // skipped
      LuaHostTest::TearDown();
      return;
    }
    if (tcp_) {
      tcp_->stop();
      tcp_thread_.join();
    }
    // A recording still running is cancelled first. The two callbacks are static and open to the
    // script, so whatever the program left in them is dropped before the base takes down the host.
    Voice::CrealRecord();
    Voice::VoiceUpload.reset();
    Voice::VoiceDownload.reset();
    LuaHostTest::TearDown();
    // The share picture and voice services go only after the base has shut the host down, so a
    // transfer still under way then has a peer to talk to.
    share_.reset();
    voice_.reset();
    engine::Microphone::SetInput(engine::MicrophoneInput::Silence());
    test_support::ResetProcessState();
    // A variable that was set, even to an empty text, gets its old value back, and one that was
    // absent is removed again. Without the tzset() below, the C library could go on using the
    // test's zone.
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    // Cleared last. From here on the probe's calls that need the fixture throw in Test() and do
    // not touch a destroyed object.
    g_test = nullptr;
  }

  // The probe takes file names relative to this directory, the one the program's own files are
  // written to.
  static fs::path D() { return engine::Paths::persistentDataPath(); }

  // The running test; the probe stays bound for later tests of the process,
  // where it refuses every call.
  static ScriptApiCoverageTest& Test() {
    if (g_test == nullptr) throw std::logic_error("TestProbe outside the coverage test");
    return *g_test;
  }

  // Static because registration takes a plain function whose only argument is the Lua state. The
  // bound functions capture nothing for the same reason: they outlive this fixture, and a captured
  // `this` would dangle in a later test. They look the fixture up through Test() at the time of
  // the call.
  static void BindProbe(lua::LuaState& state) {
    lua::Class<TestProbe>(state, "TestProbe")
        .Static("Url", [](const std::string& name) { return Test().Url(name); })
        .Static("Clipboard", [] { return Test().activity_->clipboard(); })
        .Static("ActivityCalls",
                [](const std::string& method) {
                  // Counts the calls made so far, so the program can compare the number before and
                  // after an action and need not assume that it starts at zero.
                  int n = 0;
                  for (const auto& call : Test().activity_->calls())
                    n += call.method == method ? 1 : 0;
                  return n;
                })
        .Static("HideSdk", [] { return GameApplication::HideSdk; })
        .Static("AccountTest", [] { return Test().app_->accountTest; })
        .Static("GameInfo", [] { return Test().app_->GameInfo(); })
        .Static("Preference",
                [](const std::string& key) { return engine::Preferences::GetInt(key, -1); })
        .Static("Reported", [] { return Test().recorded_.reported; })
        .Static("Restarts", [] { return Test().recorded_.restarts; })
        .Static("HasLuaHost", [] { return Test().app_->luaClient() != nullptr; })
        .Static("Logged",
                [](const std::string& fragment) {
                  // Adds up warnings and plain log lines. Errors are left out, as the test body
                  // fails on any logged error.
                  return Test().LogCount(fragment, engine::LogType::Warning) +
                         Test().LogCount(fragment, engine::LogType::Log);
                })
        .Static("DataText",
                [](const std::string& name) -> std::optional<std::string> {
                  // A missing file gives no value and an empty file gives an empty text, so the
                  // program can tell a cleared file from one written with nothing in it.
                  if (!fs::is_regular_file(D() / name)) return std::nullopt;
                  return common::ReadFile(D() / name);
                })
        .Static("JpegSize",
                [](const std::string& name) {
                  // The size comes back as one text, such as "640x480", and as an empty text when
                  // no size could be read from the file.
                  auto size = engine_test::JpegSizeByDjpeg(D() / name);
                  return size ? std::to_string(size->first) + "x" + std::to_string(size->second)
                              : std::string();
                })
        .Static("FileStamp",
                [](const std::string& name) {
                  // The error code variant keeps a missing file from throwing; the result is then
                  // an empty text. The number counts ticks of the file clock, so it serves to see
                  // whether two stamps are equal and not as a time of day.
                  std::error_code ec;
                  const auto stamp = fs::last_write_time(D() / name, ec);
                  return ec ? std::string() : std::to_string(stamp.time_since_epoch().count());
                })
        .Static("CacheFiles",
                [] {
                  // The cache directory has to exist before this is called, because the iterator
                  // throws when it cannot open it.
                  int n = 0;
                  for (const auto& entry : fs::directory_iterator(D() / "imgcache")) {
                    n += entry.is_regular_file() ? 1 : 0;
                  }
                  return n;
                })
        .Static("VoiceStored",
                [](const std::string& name) {
                  return fs::is_regular_file(Test().dir_ / "voice" / name);
                })
        .Static("NativeObjectName",
                [](ui::Element* node) {
                  // A nil node, an element that is no graph and a graph without an object all give
                  // an empty text, so the program can ask before and after it shows a prefab.
                  ui::Graph* graph = node != nullptr ? node->asGraph() : nullptr;
                  if (graph == nullptr || !graph->nativeObject()) return std::string();
                  return graph->nativeObject()->wrapTarget()->name();
                })
        .Static("ClipUnloaded", [](const engine::AudioClip& clip) { return clip.IsUnloaded(); })
        .Static("VoiceShots",
                [] {
                  // Lists the clip names in the order in which oneShots() holds them, so the
                  // program can check which sounds were played and also how many.
                  std::vector<std::string> names;
                  for (const auto& shot : Test().app_->voiceSource->oneShots())
                    names.push_back(shot.clip->name());
                  return names;
                })
        .Static("DoubleClick",
                [](ui::Element* element) {
                  // Anything other than a button is ignored without an error, so the program has
                  // to check the effect of the click and not just that the call returned.
                  if (ui::Button* button = element != nullptr ? element->asButton() : nullptr)
                    button->FireClick(true);
                })
        .Static("NetSetting",
                [](const std::string& name) {
                  using nimbra::client::NetManager;
                  // The C++ values are read directly, which shows that an assignment in Lua
                  // reached the network code and not just the Lua table. The flag becomes 1 or 0
                  // because all returns of this lambda must have the same type, and -1 stands for
                  // an unknown name.
                  if (name == "ConnectTimeOut") return NetManager::ConnectTimeOut.load();
                  if (name == "ReadTimeOut") return NetManager::ReadTimeOut.load();
                  if (name == "WriteTimeOut") return NetManager::WriteTimeOut.load();
                  if (name == "UseValidateHandshake")
                    return NetManager::UseValidateHandshake.load() ? 1 : 0;
                  return -1;
                })
        .Static("ClientIds", [] {
          // Only the numbers are handed out, so the list the program keeps does not hold any
          // client alive after its connection is killed.
          std::vector<int32_t> ids;
          for (const auto& client : nimbra::client::NetManager::clients())
            ids.push_back(client->getId());
          return ids;
        });
  }

  // Resolved at call time, since the ports are known only once the services run. "files" ends in a
  // slash so that a file name can be appended, and "tcp" has no scheme, as a room address over TCP
  // expects.
  std::string Url(const std::string& name) const {
    if (name == "files") return channel_->url() + "/files/";
    if (name == "voice_upload") return voice_->uploadUrl();
    if (name == "voice_download") return voice_->downloadPrefix();
    if (name == "share") return share_->url();
    if (name == "tcp") return "127.0.0.1:" + std::to_string(tcp_->port());
    // An HTTP room address; the program makes no request to it.
    if (name == "http") return "http://127.0.0.1:" + std::to_string(tcp_->port()) + "/room/";
    // A misspelt name stops the program here, where an empty address would show up later as a
    // failed transfer.
    throw std::invalid_argument("no URL named " + name);
  }

  // tostring(expression) in `state`.
  static std::string EvalIn(lua::LuaState& state, const std::string& expression) {
    // The expression is wrapped in a global function that each call defines anew. tostring turns
    // booleans and nil into text, so a variable that is not set yet reads as "nil" and raises no
    // error.
    state.DoString("function __coverage_eval() return tostring(" + expression + ") end", "=test");
    return state.GetFunction("__coverage_eval").Invoke<std::string>();
  }

  std::shared_ptr<host::HostActivity> activity_;
  Recorded recorded_;
  // Declared after recorded_, because its initializer binds a reference to that member. The
  // servers likewise follow rooms_, which tcp_ is built with and which is therefore destroyed
  // after it.
  CountingStartup startup_{recorded_};
  std::unique_ptr<room_server::VoiceService> voice_;
  std::unique_ptr<room_server::SharePictureService> share_;
  room_server::RoomService rooms_;
  std::unique_ptr<room_server::TcpRoomServer> tcp_;
  std::thread tcp_thread_;
  std::optional<std::string> saved_tz_;
};

TEST_F(ScriptApiCoverageTest, OneProgramCallsEveryMemberAndChecksWhatItDoes) {
  Publish({BaseScript(ProgramText(),
                      {{"game/rules.lua", "rules_loads = rules_loads + 1\nreturn {seats = 4}\n"}}),
           {"base/embed",
            {{"assets/sound/theme.wav", WavOf(8000)},
             {"assets/sound/click.wav", WavOf(400)},
             {"assets/text/rules.txt", "four seats, one deck"},
             {"assets/pictures/badge.png", PngText(3, 2)},
             {"assets/prefabs/Card.prefab", R"({"name":"Card","children":[{"name":"Face"}]})"},
             {"assets/ui/Table_fui.bytes", kTablePackage}}},
           {"extend/club", {{"lua/club/rules.lua", "return {seats = 6}\n"}}, "2.3.4"}});
  StartGame();
  // The Lua host goes with the restart at the program's end; its state is
  // read through this reference afterwards.
  std::shared_ptr<lua::LuaClient> keep = app_->luaClient();
  lua::LuaState& lua = *host().luaState();
  lua.DoString("Begin()", "=test");

  // Bounded: every frame with transfers in flight also lets a little real
  // time pass; the program's waits are all for loopback answers.
  bool finished = false;
  for (int64_t frame = 0; frame < 100'000 && !finished; ++frame) {
    engine_->Step();
    if (frame > 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
    finished = EvalIn(lua, "finished") == "true";
  }
  ASSERT_TRUE(finished) << "the program stopped in the case of " << EvalIn(lua, "current") << "\n"
                        << EvalIn(lua, "table.concat(failures, '\\n')") << "\n"
                        << LogText();
  EXPECT_EQ(EvalIn(lua, "table.concat(failures, '\\n')"), "") << LogText();
  for (const std::string& member : kScriptApiMembers) {
    EXPECT_EQ(EvalIn(lua, "covered['" + member + "']"), "true")
        << member << " was not called and checked";
  }
  // What the program cannot see of itself: the restart reached the start-up
  // flow once and the host let its Lua host go.
  EXPECT_EQ(recorded_.restarts, 1);
  EXPECT_EQ(app_->luaClient(), nullptr);
  EXPECT_EQ(LogCount("", engine::LogType::Error), 0) << LogText();
}

}  // namespace
}  // namespace app_test

}  // namespace roomshell
