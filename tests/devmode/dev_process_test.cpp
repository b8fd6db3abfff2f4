// roomshell --dev run as a program: examples/hello-room from its sources
// (its screen read back with tesseract), nothing written to the secure
// store, a saved change reloaded in the same process (the restart path and
// a game's OnReload), and a build without development mode refusing --dev.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef ROOMSHELL_DEV_MODE
#include "common/json.h"
#include "engine/image_pixels.h"
#include "net/io_handler.h"
#include "net/packet.h"
#include "net/system_controller.h"
#include "net/t_object.h"
#include "tests/support/net_test_support.h"
#endif
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/texture_decoders.h"
#include "tests/support/virtual_display.h"

namespace roomshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Saves as editors do: the new text in a file beside, renamed over.
void SaveByRename(const fs::path& file, const std::string& text) {
  WriteText(file.string() + ".new~", text);
  fs::rename(file.string() + ".new~", file);
}

// Waits until `file` holds `text`; false after `limit` (generous: a
// deadline, not a timing).
bool WaitForText(const fs::path& file, const std::string& text,
                 std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadText(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// What tesseract reads in a picture, white space removed; none without
// tesseract.
std::optional<std::string> Ocr(const fs::path& png) {
  // One thread: tesseract's default of one per core only waits for the
  // others on a busy machine.
  auto r = engine_test::RunCommand("OMP_THREAD_LIMIT=1 tesseract " + engine_test::ShellQuoted(png) +
                                   " stdout -l eng 2>/dev/null");
  if (r.exit_code != 0) return std::nullopt;
  std::string out;
  for (char c : r.output)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// The newest picture of a capture folder.
fs::path LastCapture(const fs::path& dir) {
  fs::path last;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".png" && entry.path() > last) last = entry.path();
  return last;
}

bool HasTesseract() {
  return engine_test::RunCommand("tesseract --version >/dev/null 2>&1").exit_code == 0;
}

// Every file below `dir` whose name is `name`.
std::vector<fs::path> Named(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename() == name) found.push_back(entry.path());
  return found;
}

TEST(DevBuildTest, ABuildWithoutDevelopmentModeRefusesDev) {
  engine_test::TempDir dir;
  e2e::ChildProcess nodev({ROOMSHELL_NODEV_BINARY, "--dev", "release.json"}, dir.path() / "err");
  EXPECT_EQ(nodev.Wait(), 2);
  EXPECT_NE(ReadText(dir.path() / "err").find("built without development mode"), std::string::npos);
  e2e::ChildProcess help({ROOMSHELL_NODEV_BINARY, "--help"}, dir.path() / "help-err");
  EXPECT_EQ(help.ReadRest().find("--dev RELEASE.json"), std::string::npos);
  // Not even its words are in the program.
  EXPECT_EQ(ReadText(ROOMSHELL_NODEV_BINARY).find("nothing is verified"), std::string::npos);
#ifdef ROOMSHELL_DEV_MODE
  e2e::ChildProcess with({ROOMSHELL_BINARY, "--help"}, dir.path() / "with-err");
  EXPECT_NE(with.ReadRest().find("--dev RELEASE.json"), std::string::npos);
  EXPECT_NE(ReadText(ROOMSHELL_BINARY).find("nothing is verified"), std::string::npos);
#endif
}

#ifdef ROOMSHELL_DEV_MODE

// How many pixels of the badge's red the top right corner of a picture has.
int BadgePixels(const fs::path& png) {
  const std::string bytes = ReadText(png);
  const engine::ImagePixels image = engine::ImagePixels::Decode(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  int red = 0;
  const int bpp = image.BytesPerPixel();
  for (int y = 0; y < 60; ++y) {
    for (int x = image.width - 110; x < image.width; ++x) {
      const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * bpp];
      if (p[0] > 150 && p[1] < 60 && p[2] < 60) ++red;
    }
  }
  return red;
}

// A copy of examples/hello-room in a folder of the test's own.
class DevProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = dir_.path() / "hello-room";
    fs::copy(fs::path(ROOMSHELL_SOURCE_DIR) / "examples" / "hello-room", game_,
             fs::copy_options::recursive);
    fs::remove_all(game_ / ".roomshell-dev");
  }
  fs::path MainLua() const { return game_ / "modules" / "base_script" / "lua" / "Main.lua"; }
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args = {ROOMSHELL_BINARY, "--dev", (game_ / "release.json").string(),
                                     "--capture", (dir_.path() / "capture").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  engine_test::TempDir dir_;
  fs::path game_;
};

TEST_F(DevProcessTest, HelloRoomRunsFromItsSourcesWithTheBadgeAndWritesNoStore) {
  const fs::path log = dir_.path() / "log";
  e2e::ChildProcess run(Args({"--virtual-time", "--seconds", "1"}), log);
  ASSERT_EQ(run.Wait(), 0) << ReadText(log);
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("development mode: running the sources of " +
                      (game_ / "release.json").string() + "; nothing is verified"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[HelloRoom] Hello Room started as ann"), std::string::npos) << text;
  // The data folder beside the description, and nothing of the store in it.
  const fs::path data = game_ / ".roomshell-dev";
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(data / "SecurePack"));
  EXPECT_TRUE(Named(data, "release.signed").empty());
  // The badge in the top right corner (84 x 40, rounded).
  const fs::path picture = LastCapture(dir_.path() / "capture");
  EXPECT_GT(BadgePixels(picture), 2000);
  if (!HasTesseract()) GTEST_SKIP() << "tesseract is not installed: the screen cannot be read";
  const std::optional<std::string> screen = Ocr(picture);
  ASSERT_TRUE(screen.has_value());
  EXPECT_NE(screen->find("HelloRoom"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("PressJoinroom"), std::string::npos) << *screen;
}

// The whole program that opens docs/script-api.md, as the page has it, runs
// on the example's UI package without an error and shows its screen.
TEST_F(DevProcessTest, TheScriptApiPagesProgramRuns) {
  const std::string page = ReadText(fs::path(ROOMSHELL_SOURCE_DIR) / "docs" / "script-api.md");
  const size_t open = page.find("```lua\n");
  ASSERT_NE(open, std::string::npos);
  const size_t start = open + 7;
  const std::string program = page.substr(start, page.find("```", start) - start);
  ASSERT_NE(program.find("function Main()"), std::string::npos) << program;
  WriteText(MainLua(), program);
  const fs::path log = dir_.path() / "log";
  e2e::ChildProcess run(Args({"--virtual-time", "--seconds", "1"}), log);
  ASSERT_EQ(run.Wait(), 0) << ReadText(log);
  const std::string text = ReadText(log);
  EXPECT_EQ(text.find(" ERROR "), std::string::npos) << text;
  EXPECT_EQ(text.find("Main.lua:"), std::string::npos) << text;
  if (!HasTesseract()) GTEST_SKIP() << "tesseract is not installed: the screen cannot be read";
  const std::optional<std::string> screen = Ocr(LastCapture(dir_.path() / "capture"));
  ASSERT_TRUE(screen.has_value());
  EXPECT_NE(screen->find("HelloRoom"), std::string::npos) << *screen;
  EXPECT_NE(screen->find("PressJoinroom"), std::string::npos) << *screen;
}

TEST_F(DevProcessTest, ASavedChangeRestartsTheGameInTheSameProcess) {
  const fs::path log = dir_.path() / "log";
  e2e::ChildProcess run(Args({"--seconds", "120"}), log);
  ASSERT_TRUE(WaitForText(log, "Hello Room started")) << ReadText(log);
  std::string source = ReadText(MainLua());
  source.replace(source.find("\"Hello Room\""), 12, "\"Changed Title\"");
  SaveByRename(MainLua(), source);
  ASSERT_TRUE(WaitForText(log, "[dev] reloaded after ")) << ReadText(log);
  ASSERT_TRUE(WaitForText(log, "Changed Title started as ann")) << ReadText(log);
  // One save, one reload; the log names the file.
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("reloaded after " + MainLua().string()), std::string::npos) << text;
  EXPECT_EQ(text.find("reloaded after ", text.find("reloaded after ") + 1), std::string::npos);
  if (HasTesseract()) {
    // The screen of the reloaded game, once a capture has caught it.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen.find("ChangedTitle") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      seen = Ocr(LastCapture(dir_.path() / "capture")).value_or("");
    }
    EXPECT_NE(seen.find("ChangedTitle"), std::string::npos) << seen;
  }
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 130);
}

// What the screen shows once it shows `wanted` (white space removed), or
// the last reading after `limit`.
std::string ScreenOnceItShows(const fs::path& capture, const std::string& wanted,
                              std::chrono::milliseconds limit = 60s) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    seen = Ocr(LastCapture(capture)).value_or("");
    if (seen.find(wanted) != std::string::npos) break;
  }
  return seen;
}

TEST_F(DevProcessTest, AnErrorShowsOnTheScreenUntilAFixIsSaved) {
  if (!HasTesseract()) GTEST_SKIP() << "tesseract is not installed: the screen cannot be read";
  const fs::path log = dir_.path() / "log";
  const fs::path capture = dir_.path() / "capture";
  e2e::ChildProcess run(Args({"--seconds", "120"}), log);
  ASSERT_TRUE(WaitForText(log, "Hello Room started")) << ReadText(log);
  const std::string good = ReadText(MainLua());
  const size_t at = good.find("local TITLE = ");
  const int line = 1 + static_cast<int>(std::count(good.begin(), good.begin() + at, '\n'));
  std::string broken = good;
  broken.replace(at, 14, "local TITLE = = ");
  SaveByRename(MainLua(), broken);
  // The message with its file and line, over the game.
  const std::string wanted = "Main.lua:" + std::to_string(line) + ":unexpectedsymbol";
  std::string screen = ScreenOnceItShows(capture, wanted);
  EXPECT_NE(screen.find(wanted), std::string::npos) << screen;
  EXPECT_NE(screen.find("LuaerrorinMain"), std::string::npos) << screen;
  // The fix clears it.
  SaveByRename(MainLua(), good);
  screen = ScreenOnceItShows(capture, "PressJoinroom");
  EXPECT_NE(screen.find("PressJoinroom"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Luaerror"), std::string::npos) << screen;
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 130);
}

TEST_F(DevProcessTest, OnReloadReloadsTheChangedModulesInTheLiveState) {
  const fs::path lua = game_ / "modules" / "base_script" / "lua";
  fs::create_directories(lua / "game");
  WriteText(lua / "game" / "words.lua", "return { greeting = 'first' }\n");
  WriteText(lua / "Main.lua", R"(
local starts = 0
function Main()
  starts = starts + 1
  print("[Fixture] started " .. starts .. " " .. require("game.words").greeting)
end
function OnReload(files)
  -- What the reload left in package.loaded, not a require of its own.
  print("[Fixture] OnReload " .. table.concat(files, ",") .. " starts " .. starts ..
        " greeting " .. package.loaded["game.words"].greeting)
end
)");
  const fs::path log = dir_.path() / "log";
  e2e::ChildProcess run(Args({"--seconds", "120"}), log);
  ASSERT_TRUE(WaitForText(log, "[Fixture] started 1 first")) << ReadText(log);
  SaveByRename(lua / "game" / "words.lua", "return { greeting = 'second' }\n");
  ASSERT_TRUE(WaitForText(log, "[Fixture] OnReload game/words.lua starts 1 greeting second"))
      << ReadText(log);
  ASSERT_TRUE(WaitForText(log, "[dev] reloaded after ")) << ReadText(log);
  // The game kept its state: Main did not run again.
  EXPECT_EQ(ReadText(log).find("[Fixture] started 2"), std::string::npos);
  // A module that no longer loads is no reload: it is said, OnReload is not
  // called, and the next save that loads reloads again.
  SaveByRename(lua / "game" / "words.lua", "return { greeting = }\n");
  ASSERT_TRUE(WaitForText(log, "[dev] reloading game.words failed: ")) << ReadText(log);
  SaveByRename(lua / "game" / "words.lua", "return { greeting = 'third' }\n");
  ASSERT_TRUE(WaitForText(log, "[Fixture] OnReload game/words.lua starts 1 greeting third"))
      << ReadText(log);
  const auto reloads = [&] {
    const std::string text = ReadText(log);
    int n = 0;
    for (size_t at = text.find("[dev] reloaded after "); at != std::string::npos;
         at = text.find("[dev] reloaded after ", at + 1))
      ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (reloads() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reloads(), 2) << ReadText(log);
  const std::string text = ReadText(log);
  const size_t failed = text.find("reloading game.words failed");
  EXPECT_EQ(text.find("OnReload game/words.lua starts 1 greeting second", failed),
            std::string::npos);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 130);
}

// A game server that sends tiny events back to back, without end: the shell
// still runs its frames, handing the game at most its share of events per
// frame, a listener that raises now and then stops none of the others, and
// --seconds still ends the run. Virtual time makes the run as long as its
// frames, whatever the machine.
TEST_F(DevProcessTest, AFloodOfTinyEventsLeavesEveryFrameItsTurn) {
  using nimbra::client::IOHandler;
  using nimbra::client::SystemController;
  nimbra::client::testing::ScriptedServer server;
  nimbra::client::Packet tiny;
  tiny.actionID = SystemController::ACTION_EVENT_CMD;
  tiny.parameters = nimbra::client::TObject::newInstance();
  tiny.parameters->putUtfString(SystemController::REQUEST_CMD, "tiny");
  const common::Bytes one = IOHandler::encodeFrame(tiny, 1 << 20);
  common::Bytes burst;
  for (int i = 0; i < 1000; ++i) burst.insert(burst.end(), one.begin(), one.end());

  WriteText(game_ / "release.json", R"({
  "platform": "Android", "sequence": 1, "channel_url": "https://127.0.0.1:8443/flood",
  "init": {"Android": {"version": "1.0.0"}, "flood": {"server": ")" +
                                        server.address() + R"("}},
  "modules": [{"path": "base/base_script", "version": "1.0.0", "source": "modules/base_script"}]
})");
  WriteText(MainLua(), R"(
local cjson = require("cjson.safe")
local client
local frames, events, inFrame, most = 0, 0, 0, 0
function Main()
  local info = cjson.decode(GameApplication.Instance.GameInfo) or {}
  nimbra.client.NetManager.DebugPrint = false
  client = nimbra.host.LuaNetClient.New(info.flood.server, "flood", {})
  client:SetNetConnectListener(function(_, code) print("[Flood] code " .. code) end)
  client:SetNetEventListener(function()
    events = events + 1
    inFrame = inFrame + 1
    if events % 1000 == 0 then error("listener failed at " .. events) end
  end)
  client:Connect()
end
function Update()
  frames = frames + 1
  if inFrame > most then most = inFrame end
  inFrame = 0
  if frames % 60 == 0 then
    print(string.format("[Flood] frame %d events %d most %d", frames, events, most))
  end
end
)");
  const fs::path log = dir_.path() / "log";
  e2e::ChildProcess run(Args({"--virtual-time", "--seconds", "2", "--log-level", "info"}), log);
  ASSERT_TRUE(server.accept(20s)) << ReadText(log);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop && !server.peerClosed(1ms)) server.sendRaw(burst);
  });
  const int status = run.Wait(120s);
  stop = true;
  flood.join();
  const std::string text = ReadText(log);
  ASSERT_EQ(status, 0) << text;
  const size_t last = text.find("[Flood] frame 120 ");
  ASSERT_NE(last, std::string::npos) << text;
  int frame = 0;
  long events = 0;
  int most = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + last, "[Flood] frame %d events %ld most %d", &frame, &events,
                        &most),
            3);
  EXPECT_GT(most, 0) << text;
  EXPECT_LE(most, 500) << text;
  // Past the first raise the events still came.
  EXPECT_GT(events, 1000) << text;
  EXPECT_NE(text.find("listener failed at 1000"), std::string::npos) << text;
  // Connected first. The client's queue may fill meanwhile: then the
  // connection ends as for a frame it cannot take (5), never otherwise.
  std::vector<std::string> codes;
  for (size_t at = text.find("[Flood] code "); at != std::string::npos;
       at = text.find("[Flood] code ", at + 1)) {
    codes.push_back(text.substr(at + 13, text.find('\n', at) - at - 13));
  }
  ASSERT_FALSE(codes.empty()) << text;
  EXPECT_EQ(codes[0], "0");
  for (size_t i = 1; i < codes.size(); ++i) EXPECT_EQ(codes[i], "5") << text;
}

// The speedscope file of a run: each profile's stacks (frame names joined
// by ';') with their weights.
std::map<std::string, std::map<std::string, double>> ReadProfile(const fs::path& file) {
  const common::Json json = common::Json::Parse(ReadText(file));
  const common::JsonArray& frames = json.At("shared").At("frames").AsArray();
  std::map<std::string, std::map<std::string, double>> profiles;
  for (const common::Json& profile : json.At("profiles").AsArray()) {
    auto& stacks = profiles[profile.At("name").AsString()];
    const common::JsonArray& samples = profile.At("samples").AsArray();
    const common::JsonArray& weights = profile.At("weights").AsArray();
    for (size_t i = 0; i < samples.size() && i < weights.size(); ++i) {
      std::string stack;
      for (const common::Json& index : samples[i].AsArray())
        stack += (stack.empty() ? "" : ";") +
                 frames.at(static_cast<size_t>(index.AsInt32())).At("name").AsString();
      stacks[stack] += weights[i].AsDouble();
    }
  }
  return profiles;
}

TEST_F(DevProcessTest, AProfileFindsTheHotLuaFunctionAndTheShellsPhases) {
  WriteText(MainLua(), R"(
function SpinTheWheel(n)
  local x = 0
  for i = 1, n do
    x = (x * 31 + i) % 1000003
    if x == 7 then x = x + 1 end
  end
  return x
end
local total = 0
function Main() print("[Fixture] profiled game started") end
function Update() total = total + SpinTheWheel(300000) end
)");
  const fs::path log = dir_.path() / "log";
  const fs::path file = dir_.path() / "run.speedscope.json";
  e2e::ChildProcess run(Args({"--virtual-time", "--seconds", "3", "--profile", file.string()}),
                        log);
  ASSERT_EQ(run.Wait(), 0) << ReadText(log);
  ASSERT_TRUE(WaitForText(log, "[Profile] written to " + file.string())) << ReadText(log);
  const auto profiles = ReadProfile(file);
  ASSERT_TRUE(profiles.contains("Lua samples"));
  ASSERT_TRUE(profiles.contains("phases"));
  // Most of the Lua time is in the hot function, called from Update.
  double lua = 0, hot = 0;
  for (const auto& [stack, ms] : profiles.at("Lua samples")) {
    lua += ms;
    if (stack.find("scripts;Update;") != std::string::npos &&
        stack.find("SpinTheWheel") != std::string::npos)
      hot += ms;
  }
  EXPECT_GT(lua, 0);
  EXPECT_GT(hot, lua / 2) << testing::PrintToString(profiles.at("Lua samples"));
  // The shell's phases, start-up's steps among them.
  const auto& phases = profiles.at("phases");
  for (const char* stack :
       {"frame;drawing", "frame;drawing;layout", "frame;components;scripts;Update",
        "start-up: the shell", "between frames", "waiting for the next frame"})
    EXPECT_TRUE(phases.contains(stack)) << stack << " in " << testing::PrintToString(phases);
  for (const char* step :
       {"start-up: reading the sources", "start-up: starting the game;scripts;Main"}) {
    bool seen = false;
    for (const auto& [stack, ms] : phases) seen |= stack.ends_with(step);
    EXPECT_TRUE(seen) << step << " in " << testing::PrintToString(phases);
  }
}

// The inspector as a person uses it: F12 in the window (xdotool on a
// virtual X server), the pointer over the chat box; the screen read back
// shows the UI tree with names, types, bounds and visibility, the box under
// the pointer outlined, and the frame times; F12 again hides it all.
TEST_F(DevProcessTest, F12InTheWindowShowsTheUiTreeAndOutlinesTheElementUnderThePointer) {
  if (!HasTesseract()) GTEST_SKIP() << "tesseract is not installed: the screen cannot be read";
  engine_test::VirtualDisplay screen(dir_.path());
  if (screen.display().empty()) GTEST_SKIP() << "Xvfb cannot start: " << screen.error();
  if (!fs::exists(engine_test::VirtualDisplay::kXdotool)) GTEST_SKIP() << "xdotool is missing";
  const fs::path log = dir_.path() / "log";
  const fs::path capture = dir_.path() / "capture";
  std::optional<e2e::ChildProcess> run;
  {
    engine_test::EnvironmentVariable display("DISPLAY", screen.display());
    run.emplace(Args({"--window", "--seconds", "120"}), log);
  }
  ASSERT_TRUE(WaitForText(log, "Hello Room started")) << ReadText(log);
  const std::string window = screen.Xdotool({"search", "--sync", "--name", "^roomshell$"});
  ASSERT_FALSE(window.empty()) << screen.XdotoolErrors();
  const std::string id = std::to_string(std::stoul(window));
  // tex_chat, the chat box, stands at 240,320 (800 x 360) on the screen,
  // shown 1:1 in the window.
  bool shown = false;
  for (int presses = 0; presses < 5 && !shown; ++presses) {
    screen.Xdotool({"mousemove", "--window", id, "700", "500"});
    screen.Xdotool({"key", "--window", id, "F12"});
    shown = WaitForText(log, "[dev] inspector shown", 5s);
  }
  ASSERT_TRUE(shown) << ReadText(log);
  const std::string tree = ScreenOnceItShows(capture, "tex_chat");
  for (const char* part : {"btn_joinButton340,160280x72shown", "tex_titleTextField", "Component",
                           "tex_chatTextField240,320800x360shown", "frames,last3s:", "longest"})
    EXPECT_NE(tree.find(part), std::string::npos) << part << " in " << tree;
  // The outline: a bright magenta frame just outside the chat box's edges.
  const std::string bytes = ReadText(LastCapture(capture));
  const engine::ImagePixels image = engine::ImagePixels::Decode(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const auto magenta = [&](int x, int y) {
    const uint8_t* p =
        &image.pixels[(static_cast<size_t>(y) * image.width + x) * image.BytesPerPixel()];
    return p[0] > 200 && p[1] < 110 && p[2] > 180;
  };
  EXPECT_TRUE(magenta(700, 318));   // above its top edge
  EXPECT_TRUE(magenta(1041, 500));  // beside its right edge
  EXPECT_TRUE(magenta(700, 681));   // below its bottom edge
  EXPECT_FALSE(magenta(700, 500));  // not inside it
  // F12 again: the game as it was.
  screen.Xdotool({"key", "--window", id, "F12"});
  ASSERT_TRUE(WaitForText(log, "[dev] inspector hidden")) << ReadText(log);
  std::string after;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    std::this_thread::sleep_for(250ms);
    after = Ocr(LastCapture(capture)).value_or("");
  } while (after.find("TextField") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(after.find("TextField"), std::string::npos) << after;
  EXPECT_NE(after.find("PressJoinroom"), std::string::npos) << after;
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 130);
}

#endif

}  // namespace
}  // namespace roomshell
