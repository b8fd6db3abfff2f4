// roomshell killed while it runs, as a phone's player would lose it: each
// fatal signal leaves a report in the data folder, the next start logs each
// report once, and, where the device names a crash service, sends it to the
// reference server (roomshell-server --crash-dir) exactly once. A signal
// that arrives while the Lua JIT's compiled code runs leaves a complete
// report too, with the Lua entry that was running and a backtrace that
// reaches main.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "crash/crash_report_symbolizer.h"
#include "tests/support/child_process.h"
#include "tests/support/release_channel_fixture.h"
#include "tests/support/temp_dir.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "https://127.0.0.1:1/game";  // nobody listens there
const std::string kStarted = std::string("[SecureRelease] starting release 1 of ") + kChannel;

std::vector<std::string> LogLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// Files of `dir` whose names end with `suffix` and begin with `prefix`, in
// name order. Without a prefix the error and hang reports are left out (a
// frame that a loaded machine makes slow leaves one).
std::vector<fs::path> Files(const fs::path& dir, const std::string& suffix,
                            const std::string& prefix = "") {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(suffix) || !name.starts_with(prefix)) continue;
    if (prefix.empty() && (name.starts_with("error-") || name.starts_with("hang-"))) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class CrashReportProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!startup_test::HaveSigningKey()) GTEST_SKIP() << "no signing key for test releases";
    temp_ = std::make_unique<engine_test::TempDir>();
    InstallRelease(MainScript());
  }

  // Release 1 with `main_lua`, installed with the client.
  void InstallRelease(const std::string& main_lua) {
    std::error_code ec;
    fs::remove_all(Install(), ec);
    startup_test::ReleaseRecipe recipe;
    recipe.sequence = 1;
    recipe.channel = kChannel;
    recipe.modules = {
        {"base/base_script", {{"lua/Main.lua", main_lua}}, "1.0.4"},
        {"base/embed", {{"readme.txt", "embedded files"}}, "1.0.2"},
    };
    startup_test::InstallFactoryInto(
        startup_test::BuildRecipe(recipe, temp_->path() / ("sources-" + std::to_string(builds_++)),
                                  kChannel),
        Install());
  }

  // The reference server with --crash-dir `received`: its crash URL.
  std::string StartCrashService(const fs::path& received) {
    server_ = std::make_unique<e2e::ChildProcess>(
        std::vector<std::string>{ROOMSHELL_SERVER_PATH, "--crash-dir", received.string()},
        temp_->path() / "server.txt");
    EXPECT_TRUE(server_->ReadLine());  // the room server's port
    const std::optional<std::string> crash_line = server_->ReadLine();
    EXPECT_TRUE(crash_line && crash_line->starts_with("crash http://")) << crash_line.value_or("");
    return crash_line ? crash_line->substr(6) : std::string();
  }

  // A run of `seconds` on the virtual clock: its exit status and log.
  std::pair<int, std::vector<std::string>> RunFor(const fs::path& device,
                                                  const std::string& seconds) {
    const fs::path err = temp_->path() / ("stderr-" + std::to_string(runs_++) + ".txt");
    e2e::ChildProcess child({ROOMSHELL_BINARY, "--install-dir", Install().string(), "--data-dir",
                             Data().string(), "--device", device.string(), "--virtual-time",
                             "--seconds", seconds, "--log-level", "info"},
                            err);
    child.ReadRest(std::chrono::minutes(2));
    const int status = child.Wait(std::chrono::minutes(2));
    return {status, LogLines(err)};
  }

  virtual std::string MainScript() const { return "function Main() print('playing') end\n"; }

  fs::path Install() const { return temp_->path() / "install"; }
  fs::path Data() const { return temp_->path() / "data"; }
  fs::path Reports() const { return Data() / "crash"; }

  fs::path Device(const std::string& crash_url) const {
    const fs::path file = temp_->path() / (crash_url.empty() ? "offline.json" : "online.json");
    std::string json = R"({"name": "crash-phone")";
    if (!crash_url.empty()) json += R"(, "crash_report_url": ")" + crash_url + "\"";
    common::AtomicReplace(file, std::string_view(json + "}"));
    return file;
  }

  // Runs roomshell in real time until `until` lines are in its log (a
  // guard of a minute against a hang), then ends it with `sig`; returns
  // its exit status and log.
  std::pair<int, std::vector<std::string>> RunUntil(const fs::path& device,
                                                    const std::vector<std::string>& until,
                                                    int sig) {
    const fs::path err = temp_->path() / ("stderr-" + std::to_string(runs_++) + ".txt");
    e2e::ChildProcess child(Command(device, Data()), err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto logged = [&] {
      const auto lines = LogLines(err);
      return std::all_of(until.begin(), until.end(),
                         [&](const std::string& text) { return CountContaining(lines, text) > 0; });
    };
    while (!logged() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logged()) << testing::PrintToString(LogLines(err));
    child.Signal(sig);
    const int status = child.Wait(std::chrono::seconds(60));
    return {status, LogLines(err)};
  }

  std::vector<std::string> Command(const fs::path& device, const fs::path& data) const {
    return {ROOMSHELL_BINARY, "--install-dir", Install().string(),
            "--data-dir",     data.string(),   "--device",
            device.string(),  "--seconds",     "120",
            "--log-level",    "info"};
  }

  std::unique_ptr<engine_test::TempDir> temp_;
  std::unique_ptr<e2e::ChildProcess> server_;
  int runs_ = 0;
  int builds_ = 0;
};

TEST_F(CrashReportProcessTest, AKilledRunIsReportedOnceAndSentOnce) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes SIGSEGV and SIGABRT for faults of the thread that
  // gets them, even when another process sent them, and runs the handler at
  // once wherever that thread is, inside the checker's own bookkeeping too;
  // about one run in six then died silently there. The plain and address
  // sanitizer builds test the handler.
  GTEST_SKIP() << "ThreadSanitizer runs handlers of sent fault signals at any point";
#endif
  const fs::path received = temp_->path() / "received";
  const std::string crash_url = StartCrashService(received);
  ASSERT_FALSE(crash_url.empty());

  // Killed twice while playing: the second start logs the first report.
  const fs::path offline = Device("");
  struct Kill {
    int sig;
    std::string line;
  };
  const std::vector<Kill> kills = {{SIGSEGV, "signal: SIGSEGV (11), sent by process "},
                                   {SIGABRT, "signal: SIGABRT (6), sent by process "}};
  for (size_t i = 0; i < kills.size(); ++i) {
    const auto [status, log] = RunUntil(offline, {kStarted}, kills[i].sig);
    EXPECT_EQ(status, -kills[i].sig);
    EXPECT_EQ(CountContaining(log, "previous run crashed: "), static_cast<int>(i))
        << testing::PrintToString(log);
    const std::vector<fs::path> reports = Files(Reports(), ".txt");
    ASSERT_EQ(reports.size(), i + 1);
    const std::string report = common::ReadFile(reports.back());
    for (const std::string& expected :
         {"\n" + kills[i].line, std::string("\nrelease: 1 (channel ") + kChannel + ")\n",
          std::string("\nmodules: base/base_script 1.0.4, base/embed 1.0.2\n"),
          std::string("\ndevice: crash-phone\n"), " INFO " + kStarted + "\n"}) {
      EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
  }

  // The next start, with a crash service: the second report is logged, and
  // both, their frames named now, are sent.
  const fs::path online = Device(crash_url);
  const std::vector<fs::path> reports = Files(Reports(), ".txt");
  ASSERT_EQ(reports.size(), 2u);
  const auto [status, log] =
      RunUntil(online,
               {kStarted, "[CrashReport] sent " + reports[0].filename().string(),
                "[CrashReport] sent " + reports[1].filename().string()},
               SIGINT);
  EXPECT_EQ(status, 130);
  EXPECT_EQ(CountContaining(log, "previous run crashed: "), 1) << testing::PrintToString(log);
  EXPECT_EQ(CountContaining(log, "previous run crashed: " + reports[1].string()), 1);
  // A frame line "#N 0x... <function>... [roomshell]" naming the engine's
  // code or main.
  auto names_own_frame = [](const std::string& text) {
    for (size_t at = text.find("\n#"); at != std::string::npos; at = text.find("\n#", at + 1)) {
      const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
      const size_t name = line.find(' ', line.find(" 0x") + 1);
      if (name == std::string::npos || !line.ends_with("[roomshell]")) continue;
      if (line.compare(name + 1, 8, "engine::") == 0 || line.compare(name + 1, 5, "main+") == 0) {
        return true;
      }
    }
    return false;
  };
  const std::vector<fs::path> stored = Files(received, ".txt");
  ASSERT_EQ(stored.size(), 2u);
  std::vector<std::string> sent = {common::ReadFile(stored[0]), common::ReadFile(stored[1])};
  for (const fs::path& report : reports) {
    const std::string text = common::ReadFile(report);
    EXPECT_TRUE(names_own_frame(text)) << text;
    EXPECT_NE(std::find(sent.begin(), sent.end(), text), sent.end()) << report;
  }

  // And never again.
  const auto [again_status, again] = RunUntil(online, {kStarted}, SIGINT);
  EXPECT_EQ(again_status, 130);
  EXPECT_EQ(CountContaining(again, "previous run crashed: "), 0);
  EXPECT_EQ(CountContaining(again, "[CrashReport]"), 0) << testing::PrintToString(again);
  EXPECT_EQ(Files(received, ".txt").size(), 2u);
}

// A game whose Main never returns: a loop the JIT compiles, in a function of
// its own.
class JitCrashReportTest : public CrashReportProcessTest {
 protected:
  std::string MainScript() const override {
    return "local function Spin()\n"
           "  local x = 0\n"
           "  while true do x = (x * 7 + 3) % 65521 end\n"
           "end\n"
           "function Main()\n"
           "  print('spinning')\n"
           "  Spin()\n"
           "end\n";
  }
};

// Whether `address` lies in an executable mapping of no file (the JIT's
// code) by the map in `report`.
bool InGeneratedCode(const std::string& report, uint64_t address) {
  const size_t begin = report.find("\nmemory map:\n");
  const size_t end = report.find("\nend of memory map\n");
  if (begin == std::string::npos || end == std::string::npos) return false;
  std::istringstream maps(report.substr(begin + 13, end - begin - 13));
  for (std::string line; std::getline(maps, line);) {
    unsigned long long from = 0, to = 0, offset = 0, inode = 0;
    char perms[8] = {}, device[16] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu", &from, &to, perms, &offset,
                    device, &inode) != 6) {
      continue;
    }
    if (address >= from && address < to) return perms[2] == 'x' && inode == 0;
  }
  return false;
}

TEST_F(JitCrashReportTest, EverySignalDuringCompiledCodeLeavesACompleteReport) {
  const fs::path device = Device("");
  constexpr int kRuns = 50;
  constexpr int kAtOnce = 5;
  std::vector<fs::path> reports;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    struct Run {
      fs::path data, err;
      std::unique_ptr<e2e::ChildProcess> child;
    };
    std::vector<Run> runs(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      Run& run = runs[i];
      run.data = temp_->path() / ("data-" + std::to_string(first + i));
      run.err = temp_->path() / ("jit-" + std::to_string(first + i) + ".txt");
      run.child = std::make_unique<e2e::ChildProcess>(Command(device, run.data), run.err);
    }
    for (Run& run : runs) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (CountContaining(LogLines(run.err), "INFO spinning") == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // The loop has run millions of times by now: its trace is compiled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (Run& run : runs) {
      run.child->Signal(SIGSEGV);
      EXPECT_EQ(run.child->Wait(std::chrono::seconds(60)), -SIGSEGV)
          << testing::PrintToString(LogLines(run.err));
      const std::vector<fs::path> found = Files(run.data / "crash", ".txt");
      EXPECT_TRUE(Files(run.data / "crash", ".part").empty()) << run.data;
      ASSERT_EQ(found.size(), 1u) << run.data;
      reports.push_back(found[0]);
    }
  }
  for (const fs::path& file : reports) {
    SCOPED_TRACE(file.string());
    const std::string report = common::ReadFile(file);
    for (const char* expected :
         {"\nsignal: SIGSEGV (11), sent by process ", "\nbacktrace (", "\nend of memory map\n",
          " INFO spinning\n", "\nend of report\n"}) {
      ASSERT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
    // The Lua the main thread ran: the entry, as the bridge's trail has it
    // (compiled code keeps its frames out of the state).
    EXPECT_NE(report.find("\nlua stack:\n"
                          "(Lua code was running: the VM's frames are not read while it runs)\n"
                          "entry Main: function <Main.lua:5>\n"
                          "backtrace ("),
              std::string::npos)
        << report;
    // Frame #0 is the compiled loop; the walk gets out of it and through the
    // VM to the shell's frames and main (which hands over to roomshell::Main
    // by a jump: the C library's caller of main is the frame after it).
    const size_t first = report.find("\n#0 0x");
    ASSERT_NE(first, std::string::npos) << report;
    const uint64_t pc = std::stoull(report.substr(first + 6, 16), nullptr, 16);
    EXPECT_TRUE(InGeneratedCode(report, pc)) << report;
    const std::string named = crash::SymbolizeCrashReport(report);
    EXPECT_NE(named.find(" roomshell::Main(int, char**)+0x"), std::string::npos) << named;
    EXPECT_NE(named.find(" __libc_start_call_main+0x"), std::string::npos) << named;
    EXPECT_NE(named.find(" lua::detail::ProtectedCall("), std::string::npos) << named;
    EXPECT_NE(named.find(" (scanned)\n"), std::string::npos) << named;
  }
}

// The value of the line "label: value" of a report.
std::string FieldOf(const std::string& report, const std::string& label) {
  const size_t at = report.find("\n" + label + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + label.size() + 3;
  return report.substr(from, report.find('\n', from) - from);
}

// An Update that fails every frame, two ways in turn, for 150 s of the
// virtual clock: two reports, one per error, that count every occurrence;
// the log says each in full once and then counts once a second; the crash
// service gets each at most once a minute while the game runs, and the
// count the run ended with at the next start.
TEST_F(CrashReportProcessTest, LuaErrorsAreGroupedCountedAndSent) {
  InstallRelease(
      "local n = 0\n"
      "function Main() end\n"
      "function Update()\n"
      "  n = n + 1\n"
      "  if n % 2 == 0 then error('boom ' .. n) end\n"
      "  local t = nil\n"
      "  return t.x\n"
      "end\n");
  const fs::path received = temp_->path() / "received";
  const std::string crash_url = StartCrashService(received);
  ASSERT_FALSE(crash_url.empty());
  const fs::path online = Device(crash_url);

  const auto [status, log] = RunFor(online, "150");
  EXPECT_EQ(status, 0) << testing::PrintToString(log);
  const std::vector<fs::path> reports = Files(Reports(), ".txt", "error-");
  ASSERT_EQ(reports.size(), 2u) << testing::PrintToString(log);
  std::map<std::string, std::string> by_message;  // masked message part -> report text
  for (const fs::path& file : reports) {
    const std::string text = common::ReadFile(file);
    EXPECT_TRUE(file.filename().string().starts_with("error-")) << file;
    EXPECT_EQ(FieldOf(text, "signature") + ".txt", file.filename().string().substr(6));
    EXPECT_EQ(FieldOf(text, "entry"), "Update");
    EXPECT_EQ(FieldOf(text, "device"), "crash-phone");
    EXPECT_EQ(FieldOf(text, "release"), std::string("1 (channel ") + kChannel + ")");
    EXPECT_EQ(FieldOf(text, "modules"), "base/base_script 1.0.4, base/embed 1.0.2");
    EXPECT_NE(text.find("\ntraceback:\nstack traceback:\n"), std::string::npos) << text;
    by_message[FieldOf(text, "message").find("boom") != std::string::npos ? "boom" : "index"] =
        text;
  }
  ASSERT_EQ(by_message.size(), 2u);
  for (const auto& [what, text] : by_message) {
    const uint64_t occurrences = std::stoull(FieldOf(text, "occurrences"));
    // 150 s at 60 frames a second, one of the two errors every other frame.
    EXPECT_GE(occurrences, 4400u) << text;
    EXPECT_LE(occurrences, 4600u) << text;
    // The log: the error in full once, then a count at most once a second;
    // what the counts add up to trails the report by at most a second.
    const std::string needle = what == "boom" ? "Main.lua:5: boom " : "attempt to index local 't'";
    uint64_t logged = 0;
    int lines = 0;
    for (const std::string& line : log) {
      if (line.find(needle) == std::string::npos) continue;
      ++lines;
      const size_t more = line.rfind(" (");
      logged += line.ends_with(" more)") ? std::stoull(line.substr(more + 2)) : 1;
    }
    EXPECT_EQ(CountContaining(log, needle) - lines, 0);
    EXPECT_LE(lines, 152) << what;
    EXPECT_GE(lines, 100) << what;
    EXPECT_LE(logged, occurrences);
    EXPECT_GE(logged + 60, occurrences) << what;
  }
  // Received while the run lasted: each report at most once a minute.
  std::map<std::string, int> uploads;
  for (const fs::path& file : Files(received, ".txt"))
    ++uploads[FieldOf(common::ReadFile(file), "signature")];
  EXPECT_EQ(uploads.size(), 2u);
  for (const auto& [signature, n] : uploads) {
    EXPECT_GE(n, 1) << signature;
    EXPECT_LE(n, 3) << signature;
  }

  // The next start sends each as the last run left it, first thing.
  const size_t before = Files(received, ".txt").size();
  const auto [next_status, next_log] = RunFor(online, "3");
  EXPECT_EQ(next_status, 0) << testing::PrintToString(next_log);
  std::vector<std::string> sent_now;
  for (const fs::path& file : Files(received, ".txt")) sent_now.push_back(common::ReadFile(file));
  ASSERT_EQ(sent_now.size(), before + 2) << testing::PrintToString(next_log);
  for (const auto& [what, text] : by_message) {
    EXPECT_NE(std::find(sent_now.begin(), sent_now.end(), text), sent_now.end()) << text;
  }
}

// A script that holds the frame: once the frame has run 2 s, a hang report
// says where (the Lua stack, the main thread's frames); once the budget
// interrupts it, a second one does, and the game goes on.
TEST_F(CrashReportProcessTest, AStuckScriptLeavesHangReports) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "signals wait for the thread under ThreadSanitizer";
#endif
  InstallRelease(
      "local n = 0\n"
      "local function Spin() while true do end end\n"
      "function Main() end\n"
      "function Update()\n"
      "  n = n + 1\n"
      "  if n == 3 then Spin() end\n"
      "  if n == 5 then print('[Fixture] going on') end\n"
      "end\n");
  const fs::path device = temp_->path() / "slow.json";
  common::AtomicReplace(device, std::string_view(R"({"name": "slow-phone", "script_budget": 3})"));
  const auto [status, log] = RunUntil(device, {"[Fixture] going on"}, SIGINT);
  EXPECT_EQ(status, 130) << testing::PrintToString(log);
  EXPECT_EQ(CountContaining(log, "[HangWatch] the main thread has not finished a frame in 2 s"), 1)
      << testing::PrintToString(log);
  std::map<std::string, std::string> hangs;  // message -> report
  for (const fs::path& file : Files(Reports(), ".txt", "hang-")) {
    const std::string text = common::ReadFile(file);
    hangs[FieldOf(text, "message")] = text;
  }
  ASSERT_EQ(hangs.size(), 2u) << testing::PrintToString(log);
  const std::string& frame = hangs["the main thread has not finished a frame in 2 s"];
  const std::string& budget = hangs["Main.lua:2: script ran for more than 3 s"];
  for (const std::string* text : {&frame, &budget}) {
    SCOPED_TRACE(*text);
    EXPECT_EQ(FieldOf(*text, "kind"), "hang");
    EXPECT_EQ(FieldOf(*text, "occurrences"), "1");
    EXPECT_EQ(FieldOf(*text, "device"), "slow-phone");
    // Where Lua was, and the shell's frames around the call into it.
    EXPECT_NE(text->find("\nlua stack:\nstack traceback:\n\tMain.lua:2: in function 'Spin'"),
              std::string::npos);
    const size_t backtrace = text->find("\nmain thread backtrace:\n#0 0x");
    ASSERT_NE(backtrace, std::string::npos);
    EXPECT_NE(text->find(" lua::detail::ProtectedCall(", backtrace), std::string::npos);
    EXPECT_NE(text->find(" lua::LuaLooper::Update()", backtrace), std::string::npos);
  }
  EXPECT_EQ(FieldOf(frame, "entry"), "frame");
  EXPECT_EQ(FieldOf(budget, "entry"), "Update");
}

}  // namespace

}  // namespace roomshell
