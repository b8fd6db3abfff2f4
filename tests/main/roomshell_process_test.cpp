// roomshell as a program: an install tree and a loopback HTTPS channel with
// releases built in the test, a run bound on the virtual clock, and what the
// program says at the end (its last log line) and how it exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/json.h"
#include "secure/secure_release_crypto.h"
#include "tests/support/child_process.h"
#include "tests/support/https_channel.h"
#include "tests/support/release_channel_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;
using startup_test::ReleaseRecipe;

// Runs the roomshell binary as a child process and judges it from outside, by exit status, log
// lines, files in the data folder and requests seen by the channel. A test first builds and
// installs what the run needs, and puts on the channel whatever should be found there.
// RunRoomshell and RunRoomshellAtTheKeyboard both build their arguments with Command and go
// through Run, which sends standard error to a file and returns it as a RunResult. Install and
// data folders stay in place between runs of a test, so a second run starts from what the first
// one left.
constexpr const char* kRejected = "更新验证未通过，请检查网络后重试。";
// Relative to the channel's address; the same path is used to publish the manifest and to count
// its requests.
const std::string kManifestPath = "Android/bootstrap.signed";

// What a run came to: its exit status and its log, each line without the
// time stamp and level in front.
struct RunResult {
  // Stays -1 until the child has been waited for, a value no test expects.
  int status = -1;
  std::vector<std::string> log;

  // The guard matters because back() on an empty vector is undefined; an empty log compares as an
  // empty line.
  std::string Last() const { return log.empty() ? std::string() : log.back(); }
  // Counts whole lines that are equal, unlike Has, which accepts the start of a line.
  int Count(const std::string& line) const {
    return static_cast<int>(std::count(log.begin(), log.end(), line));
  }
  bool Has(const std::string& prefix) const {
    return std::any_of(log.begin(), log.end(),
                       [&prefix](const std::string& l) { return l.starts_with(prefix); });
  }
};

// Cuts just behind the level: in "00:01.5 INFO ready" the level is found at 7, and 7 + 6 leads to
// "ready". A line without a level comes back whole.
std::string WithoutStamp(const std::string& line) {
  for (const char* level : {" INFO ", " WARN ", " ERROR "}) {
    size_t at = line.find(level);
    // The level must begin within the first 32 characters, so such a word later in a message does
    // not cut the message.
    if (at != std::string::npos && at < 32) return line.substr(at + std::string(level).size());
  }
  return line;
}

// The lines of a log file so far, each without its time stamp and level.
std::vector<std::string> LogLines(const fs::path& file) {
  std::vector<std::string> lines;
  // A file that does not exist yet gives no lines instead of an error, which lets WaitForLine poll
  // from the very start.
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped, so Last() gives the last line with text.
    if (!line.empty()) lines.push_back(WithoutStamp(line));
  }
  return lines;
}

class RoomshellProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets the null channel_.
    if (!startup_test::HaveSigningKey()) GTEST_SKIP() << "no signing key for test releases";
    temp_ = std::make_unique<engine_test::TempDir>();
    channel_ = std::make_unique<store_test::HttpsChannel>(temp_->path() / "tls");
  }

  ReleaseRecipe Recipe(int64_t sequence, const std::string& tag) const {
    ReleaseRecipe recipe;
    recipe.sequence = sequence;
    recipe.modules = {
        {"base/base_script", {{"lua/Main.lua", "-- " + tag + "\nfunction Main() end\n"}}},
        {"base/embed", {{"readme.txt", "embedded files of " + tag}}},
    };
    recipe.platform.Set("version", "1.0." + std::to_string(sequence));
    return recipe;
  }
  // Release 1 with `main_lua` as its Main.lua, on a channel nobody serves.
  ReleaseRecipe OfflineRecipe(const std::string& main_lua) const {
    ReleaseRecipe recipe = Recipe(1, "offline");
    recipe.channel = "https://127.0.0.1:1/game";
    recipe.modules[0].files = {{"lua/Main.lua", main_lua}};
    return recipe;
  }
  release::BuiltRelease Build(const ReleaseRecipe& recipe) {
    return startup_test::BuildRecipe(recipe, temp_->path() / "sources" / std::to_string(builds_++),
                                     channel_->url());
  }
  void Serve(const release::BuiltRelease& built) {
    ServeManifest(built.envelope);
    for (const release::BuiltModule& m : built.modules) channel_->Put(m.url, m.package);
  }
  void ServeManifest(const std::string& envelope) {
    channel_->Put(kManifestPath, common::Bytes(envelope.begin(), envelope.end()));
  }
  fs::path Install() const { return temp_->path() / "install"; }
  fs::path Data() const { return temp_->path() / "data"; }

  // Runs for `seconds` of virtual time: a bound on frames, never on how
  // fast this machine is.
  RunResult RunRoomshell(const std::vector<std::string>& extra, double seconds = 120) {
    std::vector<std::string> options = {"--virtual-time"};
    options.insert(options.end(), extra.begin(), extra.end());
    // With no `play` function the child gets no input and no signal; it has to end by itself at
    // the bound.
    return Run(Command(std::to_string(seconds), options), nullptr);
  }

  // What a person at the terminal does: types, and waits for what the
  // program logs.
  class Keyboard {
   public:
    // Keeps a reference to the child, so it must not outlive it; Run creates it inside the child's
    // block.
    Keyboard(e2e::ChildProcess& child, fs::path log) : child_(child), log_(std::move(log)) {}
    void Type(const std::string& text) { EXPECT_TRUE(child_.Type(text)); }
    // Until `line` is in the log `times` times (a guard of a minute against
    // a hang, not a timing check).
    bool WaitForLine(const std::string& line, int times) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (std::chrono::steady_clock::now() < deadline) {
        // Reads the whole log again on each round, so a line caught half written is complete in a
        // later one. At least `times` is enough, since several lines can arrive between two looks.
        // The status 0 is a filler to make use of Count.
        if (RunResult{0, LogLines(log_)}.Count(line) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Records the failure without leaving the test; the false result lets `play` return early,
      // and Run still ends the child.
      ADD_FAILURE() << "\"" << line << "\" not logged " << times << " times";
      return false;
    }

   private:
    e2e::ChildProcess& child_;
    fs::path log_;
  };

  // A run in real time with standard input on a pipe, as at a terminal:
  // `play` types and waits, then the run is interrupted (SIGINT) as a
  // person would end it.
  RunResult RunRoomshellAtTheKeyboard(const std::function<void(Keyboard&)>& play) {
    // There is no --virtual-time here, so 120 is a limit in real seconds should the interrupt not
    // end the run.
    return Run(Command("120", {}), play);
  }

  // A real-time run of the release in the install folder, ended by
  // `signal` once it has logged `line`.
  RunResult RunRoomshellAndSignal(const std::vector<std::string>& extra, const std::string& line,
                                  int signal) {
    return Run(
        Command("120", extra), [&line](Keyboard& keyboard) { keyboard.WaitForLine(line, 1); },
        signal);
  }
  // A real-time run bounded by --seconds.
  RunResult RunRoomshellFor(const std::string& seconds, const std::vector<std::string>& extra) {
    return Run(Command(seconds, extra), nullptr);
  }

  // A run started in `folder` with the install and data folders named
  // relative to it, as a person at a shell would name them.
  RunResult RunRoomshellIn(const fs::path& folder, const std::string& install,
                           const std::string& data) {
    return Run({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder.string(), ROOMSHELL_BINARY,
                "--install-dir", install, "--data-dir", data, "--ca-file", channel_->ca_file(),
                "--seconds", "120", "--log-level", "info", "--virtual-time"},
               nullptr);
  }

 private:
  std::vector<std::string> Command(const std::string& seconds,
                                   const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {ROOMSHELL_BINARY,    "--install-dir", Install().string(),
                                     "--data-dir",        Data().string(), "--ca-file",
                                     channel_->ca_file(), "--seconds",     seconds,
                                     "--log-level",       "info"};
    // Extra options come last. A test that repeats --data-dir or --ca-file counts on the later
    // value replacing the one above.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  RunResult Run(const std::vector<std::string>& argv, const std::function<void(Keyboard&)>& play,
                int signal = SIGINT) {
    const fs::path err = temp_->path() / ("stderr-" + std::to_string(runs_++) + ".txt");
    RunResult run;
    {
      e2e::ChildProcess child(
          argv, err, play ? e2e::ChildProcess::Input::Pipe : e2e::ChildProcess::Input::None);
      if (play) {
        Keyboard keyboard(child, err);
        play(keyboard);
        child.Signal(signal);
      }
      child.ReadRest(std::chrono::seconds(120));
      run.status = child.Wait(std::chrono::seconds(120));
    }
    run.log = LogLines(err);
    return run;
  }

 protected:
  // Declared before channel_ and so destroyed after it: the channel goes while the folder with its
  // TLS files is still held.
  std::unique_ptr<engine_test::TempDir> temp_;
  std::unique_ptr<store_test::HttpsChannel> channel_;
  int builds_ = 0;
  int runs_ = 0;
};

TEST_F(RoomshellProcessTest, OfflineItStartsOnTheFactoryReleaseFromItsOwnCopies) {
  ReleaseRecipe recipe = Recipe(1, "factory");
  // Replaces the test channel's address that Build passes along; the last log line below shows
  // this one in use.
  recipe.channel = "https://127.0.0.1:1/game";  // nobody listens there
  startup_test::InstallFactoryInto(Build(recipe), Install());
  const RunResult run = RunRoomshell({});
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.log);
  EXPECT_EQ(run.Last(), "roomshell runs release 1 (channel https://127.0.0.1:1/game)");
}

// Folders named relative to the working folder are resolved once: a script's
// D .. "/x.jpg" names rdata/x.jpg, not rdata/rdata/x.jpg.
TEST_F(RoomshellProcessTest, RelativeFoldersAreResolvedOnceAtStart) {
  ReleaseRecipe recipe = OfflineRecipe(
      "function Main()\n"
      "  local D = engine.Application.persistentDataPath\n"
      "  local qr = QRCodePicture.GenerateQRcode('x', 16, 16)\n"
      "  Game.Utils.SaveScaledPicture(D .. '/x.jpg', qr, 8, 8)\n"
      "  Game.Utils.SaveLocalFile(D .. '/UserData/note', D)\n"
      "  engine.Application.Quit()\n"
      "end\n");
  startup_test::InstallFactoryInto(Build(recipe), Install());
  const RunResult run = RunRoomshellIn(temp_->path(), "install", "rdata");
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.log);
  const fs::path data = temp_->path() / "rdata";
  EXPECT_TRUE(fs::is_regular_file(data / "x.jpg"));
  EXPECT_FALSE(fs::exists(data / "rdata"));
  EXPECT_EQ(common::ReadFile(data / "UserData" / "note"), data.string());
  EXPECT_TRUE(fs::is_regular_file(data / "SecurePack" / "v1" / "Android" / "release.signed"));
}

TEST_F(RoomshellProcessTest, WithTheChannelUpItAdoptsTheNewerSignedRelease) {
  startup_test::InstallFactoryInto(Build(Recipe(1, "factory")), Install());
  const release::BuiltRelease newer = Build(Recipe(2, "newer"));
  // The newer release must be on the channel before the program starts and asks for it.
  Serve(newer);
  const RunResult run = RunRoomshell({});
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.log);
  EXPECT_EQ(run.Last(), "roomshell runs release 2 (channel " + channel_->url() + ")");
  EXPECT_TRUE(run.Has("[VersionView] progress: 100.0%")) << testing::PrintToString(run.log);
  // The stored manifest must equal the served one byte for byte, not just name the same release.
  EXPECT_EQ(common::ReadFile(Data() / "SecurePack" / "v1" / "Android" / "release.signed"),
            newer.envelope);
  // One request for each package: it was fetched from the channel, and not a second time.
  for (const release::BuiltModule& m : newer.modules) EXPECT_EQ(channel_->Hits(m.url), 1) << m.url;
}

// A --ca-file in OpenSSL's "TRUSTED CERTIFICATE" form is read as curl reads
// it: the channel is trusted and its release adopted.
TEST_F(RoomshellProcessTest, ACaFileInTheTrustedFormIsRead) {
  startup_test::InstallFactoryInto(Build(Recipe(1, "factory")), Install());
  Serve(Build(Recipe(2, "newer")));
  const fs::path trusted =
      engine_test::WriteTrustedForm(channel_->ca_file(), temp_->path() / "trusted-ca.pem");
  const RunResult run = RunRoomshell({"--ca-file", trusted.string()});
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.log);
  EXPECT_EQ(run.Last(), "roomshell runs release 2 (channel " + channel_->url() + ")");
}

TEST_F(RoomshellProcessTest, AForgedRemoteManifestIsShownAndRetriedOnOk) {
  startup_test::InstallFactoryInto(Build(Recipe(1, "factory")), Install());
  // Release 2's payload under release 3's signature.
  const std::string payload_of = Build(Recipe(2, "forged")).envelope;
  const std::string signature_of = Build(Recipe(3, "signed")).envelope;
  auto run_of = [](const std::string& envelope, const std::string& key) {
    size_t open = envelope.find('"', envelope.find(':', envelope.find("\"" + key + "\"")) + 1);
    return envelope.substr(open + 1, envelope.find('"', open + 1) - open - 1);
  };
  ServeManifest("{\"payload\":\"" + run_of(payload_of, "payload") + "\",\"signature\":\"" +
                run_of(signature_of, "signature") + "\"}");

  // The player sees the one message; the log says what was wrong.
  const std::string refused =
      "[SecureRelease] startup rejected: CryptographicException: the "
      "channel's release (" +
      channel_->url() +
      "/Android/bootstrap.signed) does not match its signature: it was "
      "changed after it was signed";
  const RunResult shown = RunRoomshell({});
  EXPECT_EQ(shown.status, 3);
  EXPECT_EQ(shown.Last(), std::string("roomshell shows: ") + kRejected);
  EXPECT_EQ(shown.Count(refused), 1) << testing::PrintToString(shown.log);
  EXPECT_FALSE(fs::exists(Data() / "SecurePack" / "v1" / "Android" / "release.signed"));

  // Retried by hand: Enter clicks the shown OK, the start-up runs again and
  // is refused again. The run is stopped once the second refusal is on the
  // screen, so how it ends does not depend on how fast the retry was.
  const int hits = channel_->Hits(kManifestPath);
  const RunResult retried = RunRoomshellAtTheKeyboard([](Keyboard& keyboard) {
    if (!keyboard.WaitForLine("[OkPresser] press Enter to click OK", 1)) return;
    keyboard.Type("\n");
    keyboard.WaitForLine("[OkPresser] press Enter to click OK", 2);
  });
  EXPECT_EQ(retried.status, 130) << testing::PrintToString(retried.log);
  EXPECT_EQ(retried.Last(), std::string("roomshell shows: ") + kRejected);
  EXPECT_EQ(retried.Count(refused), 2) << testing::PrintToString(retried.log);
  EXPECT_EQ(retried.Count("[OkPresser] OK clicked"), 1);
  EXPECT_EQ(channel_->Hits(kManifestPath) - hits, 2);
}

TEST_F(RoomshellProcessTest, ANewerInstallerIsDownloadedAndHandedToTheActivity) {
  std::string installer = "PK\x03\x04";
  // The size is 65539 bytes, three more than 64 KB; the progress line checked below shows it as
  // 64KB.
  installer.resize(64 * 1024 + 3, 'z');
  channel_->Put("app/roomshell.apk", common::Bytes(installer.begin(), installer.end()));
  common::Json update = common::Json::Object();
  update.Set("enabled", true);
  update.Set("url", channel_->url() + "/app/roomshell.apk");
  // Hash and size are taken from the very bytes served above, so the download can pass its check.
  update.Set("sha256",
             SecureReleaseCrypto::Hash(common::Bytes(installer.begin(), installer.end())));
  update.Set("size", static_cast<int64_t>(installer.size()));
  // One above the installed version code 7 in the device file, which makes this an update.
  update.Set("version_code", int64_t{8});
  ReleaseRecipe recipe = Recipe(1, "upgrade");
  // Has to be set before Build, which makes the signed release from the recipe.
  recipe.platform.Set("apk_update", update);
  startup_test::InstallFactoryInto(Build(recipe), Install());
  const fs::path device = temp_->path() / "phone.json";
  common::AtomicReplace(device, std::string_view(R"({"installed_version_code": 7})"));

  // This run has no keyboard, so --press-ok does the clicking that takes it from the offer through
  // the download to the system installer.
  const RunResult run = RunRoomshell({"--device", device.string(), "--press-ok", "0.5"});
  EXPECT_EQ(run.status, 3) << testing::PrintToString(run.log);
  EXPECT_TRUE(run.Has("[VersionView] tip: 发现新版本，无需卸载。确认后下载安装。"));
  EXPECT_TRUE(run.Has("[VersionView] info: 正在下载安装包(64KB/64KB)"))
      << testing::PrintToString(run.log);
  EXPECT_TRUE(
      run.Has("[VersionView] tip: 安装包已下载并校验。点击确定打开系统安装界面，无需卸载。"));
  EXPECT_EQ(run.Last(), "roomshell shows: 已打开系统安装界面。如已取消，点击确定可再次安装。");
  // The saved file must match to the last byte, including the three beyond the full 64 KB.
  EXPECT_EQ(common::ReadFile(Data() / "apk-update.apk"), installer);
  EXPECT_EQ(channel_->Hits("app/roomshell.apk"), 1);
}

// A program that cannot start (its Main raises, it has no Main, Main.lua
// does not compile) is a failed start: the error is logged, the start-up
// view shows its message and the exit status is 3; the message's OK starts
// the game again (and it fails again).
TEST_F(RoomshellProcessTest, AProgramThatCannotStartIsAFailedStart) {
  const std::string failed = "游戏启动失败，请重试。";
  struct Case {
    std::string main_lua;
    std::string error;  // logged as the start's error
  };
  const Case cases[] = {
      {"local function Check() error('no table') end\nfunction Main() Check() end\n",
       "Main.lua:1: no table"},
      {"local ready = true\n", "Main.lua defines no global function Main"},
      {"function Main(\n", "Main.lua:2: <name> or '...' expected near '<eof>'"},
  };
  const std::string not_started = "[VerCheck] the game did not start: ";
  for (const Case& c : cases) {
    startup_test::InstallFactoryInto(Build(OfflineRecipe(c.main_lua)), Install());
    const RunResult run = RunRoomshell({});
    EXPECT_EQ(run.status, 3) << c.main_lua << testing::PrintToString(run.log);
    EXPECT_EQ(run.Last(), "roomshell shows: " + failed) << testing::PrintToString(run.log);
    EXPECT_EQ(run.Count(not_started + c.error), 1) << testing::PrintToString(run.log);
    EXPECT_TRUE(run.Has("[VersionView] tip: " + failed)) << testing::PrintToString(run.log);
    if (c.main_lua.find("error(") != std::string::npos) {
      // The error with its traceback, through Main.
      EXPECT_EQ(run.Count(c.error), 1) << testing::PrintToString(run.log);
      EXPECT_TRUE(run.Has("\tMain.lua:2: in function")) << testing::PrintToString(run.log);
      // OK (Enter at the terminal) starts the game again.
      const RunResult retried = RunRoomshellAtTheKeyboard([&](Keyboard& keyboard) {
        if (!keyboard.WaitForLine(not_started + c.error, 1)) return;
        keyboard.Type("\n");
        keyboard.WaitForLine(not_started + c.error, 2);
      });
      EXPECT_EQ(retried.Count("[OkPresser] OK clicked"), 1) << testing::PrintToString(retried.log);
      EXPECT_EQ(retried.Count(not_started + c.error), 2) << testing::PrintToString(retried.log);
    }
    fs::remove_all(Install());
    fs::remove_all(Data());
  }
}

// The script budget interrupts a stuck Update wherever its loop runs: a
// loop the JIT compiles, one in a coroutine, one under pcall; the frames go
// on after each. (ThreadSanitizer holds signals back until the thread calls
// into its runtime, which a compiled loop never does.)
TEST_F(RoomshellProcessTest, TheScriptBudgetEndsStuckLoopsAndTheFramesGoOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "signals wait for the thread under ThreadSanitizer";
#endif
  ReleaseRecipe recipe = OfflineRecipe(
      "local step = 0\n"
      "function Main() end\n"
      "function Update()\n"
      "  step = step + 1\n"
      "  if step == 2 then while true do end end\n"
      "  if step == 3 then coroutine.wrap(function() while true do end "
      "end)() end\n"
      "  if step == 4 then while true do pcall(function() while true do "
      "end end) end end\n"
      "  if step == 5 then print('frames go on') "
      "engine.Application.Quit() end\n"
      "end\n");
  startup_test::InstallFactoryInto(Build(recipe), Install());
  const RunResult run = RunRoomshell({"--script-budget", "0.3"});
  EXPECT_EQ(run.status, 0) << testing::PrintToString(run.log);
  // (coroutine.wrap passes the error on with its own position in front.)
  for (const char* line : {"Main.lua:5: script ran for more than 0.3 s",
                           "Main.lua:6: Main.lua:6: script ran for more than 0.3 s",
                           "Main.lua:7: script ran for more than 0.3 s", "frames go on"})
    EXPECT_EQ(run.Count(line), 1) << line << "\n" << testing::PrintToString(run.log);
}

// SIGINT, SIGTERM and a real-time --seconds bound end a run whose Update
// is stuck: the normal way when the script can be interrupted (a Lua loop),
// at once with a logged line when it cannot (a pattern match that runs in C
// for ever). The budget is far away, so that only quitting interrupts.
TEST_F(RoomshellProcessTest, QuittingWorksWhileAScriptIsStuck) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "signals wait for the thread under ThreadSanitizer";
#endif
  const std::string in_lua = "while true do end";
  const std::string in_c = "string.rep('a', 40000):find('.-.-.-.-.-.-.-b')";
  const std::string stopped = "[roomshell] a script does not give the frame back; exiting at once";
  struct Case {
    std::string loop;
    int signal;  // 0: the --seconds bound
    int status;
    std::string line;  // logged on the way out
  };
  const Case cases[] = {
      {in_lua, SIGINT, 130, "Main.lua:4: script interrupted: the program is quitting"},
      {in_c, SIGTERM, 143, stopped + " (143)"},
      {in_c, 0, 3, stopped + " (3)"},
  };
  for (const Case& c : cases) {
    startup_test::InstallFactoryInto(Build(OfflineRecipe("local frames = 0\n"
                                                         "function Main() end\n"
                                                         "function Update() frames = frames + 1\n"
                                                         "  if frames == 3 then print('[Fixture] "
                                                         "stuck'); " +
                                                         c.loop + " end end\n")),
                                     Install());
    const std::vector<std::string> budget = {"--script-budget", "600"};
    const RunResult run = c.signal != 0 ? RunRoomshellAndSignal(budget, "[Fixture] stuck", c.signal)
                                        : RunRoomshellFor("3", budget);
    EXPECT_EQ(run.status, c.status) << c.loop << "\n" << testing::PrintToString(run.log);
    EXPECT_EQ(run.Count(c.line), 1) << c.line << "\n" << testing::PrintToString(run.log);
    EXPECT_EQ(run.Has("roomshell stopped after "), c.status == 130) << c.loop;
    fs::remove_all(Install());
    fs::remove_all(Data());
  }
}

TEST_F(RoomshellProcessTest, ABadDeviceProfileStopsTheProgramWithItsError) {
  startup_test::InstallFactoryInto(Build(Recipe(1, "factory")), Install());
  const fs::path device = temp_->path() / "phone.json";
  // A text where the profile does not accept one; the error has to name the key so a person can
  // find it.
  common::AtomicReplace(device, std::string_view(R"({"battery": "full"})"));
  const RunResult run = RunRoomshell({"--device", device.string()});
  EXPECT_EQ(run.status, 1);
  // Stops here on an empty log, where the check below would have nothing useful to show.
  ASSERT_FALSE(run.log.empty());
  EXPECT_NE(run.Last().find("battery"), std::string::npos) << run.Last();
}

TEST_F(RoomshellProcessTest, StartUpProblemsLogOneLineNamingThePathAndTheReason) {
  const fs::path bad_ca = temp_->path() / "bad-ca.pem";
  // Has the PEM frame, but its content is not a certificate; the file after it has no frame at
  // all. The two must give different messages.
  common::AtomicReplace(bad_ca,
                        std::string_view("-----BEGIN CERTIFICATE-----\nMIIBbm90IGEgY2VydA==\n"
                                         "-----END CERTIFICATE-----\n"));
  const fs::path no_ca = temp_->path() / "no-ca.pem";
  common::AtomicReplace(no_ca, std::string_view("just text\n"));
  // Serves two cases: copied to where the install folder belongs, and used as the parent of a data
  // folder, which the system refuses with "Not a directory".
  const fs::path plain_file = temp_->path() / "plain-file";
  common::AtomicReplace(plain_file, std::string_view("x"));
  const std::string factory_file = (Install() / "secure" / "bootstrap.signed").string();
  struct Case {
    const char* name;
    // Runs after both folders are wiped, so it sets up all that the case needs on disk.
    std::function<void()> prepare;
    std::vector<std::string> options;
    std::string line;  // the diagnostic, in full or its start
    int status;
    // Empty when the last line is not checked, as in the cases that end with status 1.
    std::string last;  // the last line of the log
  };
  // The first three cases get as far as the screen and end with status 3. The others stop with
  // status 1; they have no install folder either, so their own error must come before the release
  // is read.
  const std::vector<Case> cases = {
      {"a missing install folder",
       [] {},
       {},
       "[SecureRelease] cannot read the installed release " + factory_file +
           ": the install folder " + Install().string() + " does not exist",
       3,
       std::string("roomshell shows: ") + kRejected},
      {"an install folder that is a file",
       [&] { fs::copy_file(plain_file, Install()); },
       {},
       "[SecureRelease] cannot read the installed release " + factory_file +
           ": the install folder " + Install().string() + " is not a folder",
       3,
       std::string("roomshell shows: ") + kRejected},
      {"no installed release",
       [&] { fs::create_directories(Install() / "secure"); },
       {},
       "[SecureRelease] cannot read the installed release " + factory_file +
           ": no release is installed there (the file does not exist)",
       3,
       std::string("roomshell shows: ") + kRejected},
      {"a CA file that does not parse",
       [] {},
       {"--ca-file", bad_ca.string()},
       "roomshell: InvalidDataException: The extra CA file " + bad_ca.string() +
           " does not parse: certificate 1 of 1: ",
       1,
       ""},
      {"a CA file without a certificate",
       [] {},
       {"--ca-file", no_ca.string()},
       "roomshell: InvalidDataException: The extra CA file " + no_ca.string() +
           " holds no PEM certificate",
       1,
       ""},
      {"a data folder that cannot be made",
       [] {},
       {"--data-dir", (plain_file / "data").string()},
       "roomshell: IOException: Cannot create the data folder " + (plain_file / "data").string() +
           ": Not a directory",
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case left, so the order of the cases does not matter. The error
    // code overload does not throw.
    fs::remove_all(Install(), ec);
    fs::remove_all(Data(), ec);
    c.prepare();
    // Five seconds on the virtual clock are enough, as these runs load no release.
    const RunResult run = RunRoomshell(c.options, 5);
    EXPECT_EQ(run.status, c.status);
    int found = 0;
    // Compares the start of the line, because some texts go on with a reason from a library that
    // is not fixed here.
    for (const std::string& line : run.log) found += line.starts_with(c.line) ? 1 : 0;
    // Exactly one: a missing line and a repeated one both fail.
    EXPECT_EQ(found, 1) << testing::PrintToString(run.log);
    if (!c.last.empty()) {
      EXPECT_EQ(run.Last(), c.last);
    }
    // The one line stands for the class name alone ("Manifest envelope too
    // large" told a person nothing).
    EXPECT_FALSE(run.Has("[SecureRelease] startup rejected: InvalidDataException"));
  }
}

}  // namespace

}  // namespace roomshell
