// The crash reporter in a child process forked for each case: the child
// installs it, logs, and dies (a real fault, an uncaught exception, a raised
// signal); the test checks how the child ended and reads its report, then
// names the frames the way the next start does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "crash/crash_report_store.h"
#include "crash/crash_report_symbolizer.h"
#include "crash/crash_reporter.h"
#include "engine/log.h"
#include "tests/support/temp_dir.h"

namespace crash_test {

namespace fs = std::filesystem;
using crash::CrashReporter;

// Functions the backtraces must name: kept out of line.
[[gnu::noinline]] void WriteToAnUnmappedAddress() {
  volatile uintptr_t where = 16;
  *reinterpret_cast<volatile int*>(where) = 1;
}

[[gnu::noinline]] void ThrowWithoutACatch() { throw std::runtime_error("the table has no seats"); }

// The signal the process died of, -1 when it exited.
int RunChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// The one file the handler left in `folder`, read as it left it: the store
// would turn a ".part" the handler never renamed into a report. Fails the
// test, and is empty, unless that file is a finished ".txt".
fs::path HandlersReport(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  if (files.size() == 1 && files[0].extension() == ".txt") return files[0];
  std::string names;
  for (const fs::path& f : files) names += " " + f.filename().string();
  ADD_FAILURE() << "want one finished .txt report in " << folder << ", found:" << names;
  return {};
}

std::string ReadIfAny(const fs::path& file) {
  return file.empty() ? std::string() : common::ReadFile(file);
}

class CrashReporterTest : public ::testing::Test {
 protected:
  // The one report of the folder, or "" when there is not exactly one.
  std::string OnlyReport() const {
    report_file_ = HandlersReport(dir_.path() / "crash");
    return ReadIfAny(report_file_);
  }
  // Installs, sets the context and logs `lines` numbered lines, one in ten
  // of them an error.
  void Prepare(int lines) const {
    CrashReporter::Install(dir_.path());
    CrashReporter::SetDevice("ann");
    CrashReporter::SetRelease("7 (channel https://cdn.example.com/game)",
                              "base/base_script 1.0.7, base/embed 1.0.7");
    engine::Log::SetStderrLevel(engine::LogLevel::None);
    for (int i = 1; i <= lines; ++i) {
      const std::string text = "line " + std::to_string(i);
      if (i % 10 == 0) {
        engine::Log::Error(text);
      } else {
        engine::Log::Info(text);
      }
    }
  }

  engine_test::TempDir dir_;
  mutable fs::path report_file_;
};

TEST_F(CrashReporterTest, AFaultLeavesAReportWithTheContextAndTheLastLines) {
  const int died_of = RunChild([this] {
    Prepare(250);
    std::string long_line(2000, 'w');
    long_line += "\nsecond line";
    engine::Log::Warning(long_line);
    WriteToAnUnmappedAddress();
  });
  EXPECT_EQ(died_of, SIGSEGV);
  const std::string report = OnlyReport();
  ASSERT_FALSE(report.empty());
  for (const char* line :
       {"roomshell crash report\n", "\nsignal: SIGSEGV (11), fault at address 0x10",
        "\nrelease: 7 (channel https://cdn.example.com/game)\n",
        "\nmodules: base/base_script 1.0.7, base/embed 1.0.7\n", "\ndevice: ann\n",
        "\nerror lines logged: 25\n", "\nlast log lines (200 of 251):\n", " INFO line 52\n",
        " ERROR line 250\n", "\nend of report\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  // The oldest lines fell out of the ring; a long line is cut, and a line
  // break inside a message stays inside its line.
  EXPECT_EQ(report.find(" INFO line 51\n"), std::string::npos);
  const size_t warning = report.find(" WARN www");
  ASSERT_NE(warning, std::string::npos);
  const size_t end = report.find('\n', warning);
  EXPECT_EQ(report.find("second line"), std::string::npos);
  EXPECT_LE(end - report.rfind('\n', warning) - 1, CrashReporter::kLineBytes);
  // <YYYYMMDD>-<HHMMSS>-<pid>.txt
  const std::string name = report_file_.filename().string();
  EXPECT_TRUE(name.size() > 20 && name[8] == '-' && name[15] == '-' && name.ends_with(".txt"))
      << name;
  EXPECT_EQ(name.find_first_not_of("0123456789-", 0), name.size() - 4) << name;

  const std::string named = crash::SymbolizeCrashReport(report);
  EXPECT_NE(named.find("crash_test::WriteToAnUnmappedAddress()"), std::string::npos) << named;
  EXPECT_NE(named.find("\n#0 "), std::string::npos);
  EXPECT_EQ(crash::SymbolizeCrashReport(named), named);
}

TEST_F(CrashReporterTest, AnUncaughtExceptionIsNamedAndEndsAsAnAbort) {
  const int died_of = RunChild([this] {
    Prepare(3);
    std::thread([] { ThrowWithoutACatch(); }).join();
  });
  EXPECT_EQ(died_of, SIGABRT);
  const std::string report = OnlyReport();
  EXPECT_NE(report.find("\nsignal: SIGABRT (6)"), std::string::npos) << report;
  EXPECT_NE(report.find("\nexception: std::runtime_error: the table has no seats\n"),
            std::string::npos)
      << report;
  // The exception's own thread: the throw is still on its stack.
  const std::string named = crash::SymbolizeCrashReport(report);
  EXPECT_NE(named.find("crash_test::ThrowWithoutACatch()"), std::string::npos) << named;
}

TEST_F(CrashReporterTest, EveryFatalSignalIsReportedAndKeepsItsExitStatus) {
  const std::vector<std::pair<int, std::string>> cases = {{SIGSEGV, "SIGSEGV (11)"},
                                                          {SIGBUS, "SIGBUS (7)"},
                                                          {SIGFPE, "SIGFPE (8)"},
                                                          {SIGILL, "SIGILL (4)"},
                                                          {SIGABRT, "SIGABRT (6)"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    engine_test::TempDir dir;
    const int died_of = RunChild([&dir, sig = sig] {
      CrashReporter::Install(dir.path());
      ::raise(sig);
    });
    EXPECT_EQ(died_of, sig) << name;
    const std::string report = ReadIfAny(HandlersReport(dir.path() / "crash"));
    EXPECT_NE(report.find("\nsignal: " + name + ", sent by process "), std::string::npos) << report;
    EXPECT_NE(report.find("\nrelease: none\n"), std::string::npos);
    EXPECT_NE(report.find("\nend of report\n"), std::string::npos);
  }
}

TEST(CrashReportSymbolizerTest, AFrameOfAnExecutableRebuiltSinceTheCrashKeepsItsAddress) {
  // The memory map of this very process, but another build id.
  const std::string maps = common::ReadFile("/proc/self/maps");
  const std::string executable = fs::read_symlink("/proc/self/exe").string();
  const auto address = reinterpret_cast<uintptr_t>(&WriteToAnUnmappedAddress);
  char frame[64];
  std::snprintf(frame, sizeof frame, "#0 0x%016llx\n", static_cast<unsigned long long>(address));
  const std::string head = "roomshell crash report\nexecutable: " + executable + "\n";
  const std::string tail = std::string("backtrace (thread 1):\n") + frame + "memory map:\n" + maps +
                           "end of memory map\nend of report\n";

  const std::string changed = crash::SymbolizeCrashReport(head + "build-id: 00ff\n" + tail);
  EXPECT_NE(changed.find(std::string(frame, std::strlen(frame) - 1) +
                         " (executable changed since the crash)"),
            std::string::npos)
      << changed;
  const std::string same = crash::SymbolizeCrashReport(head + "build-id: none\n" + tail);
  EXPECT_NE(same.find("crash_test::WriteToAnUnmappedAddress()+0x0"), std::string::npos) << same;
  // Without a backtrace, or without a map, nothing is made up.
  EXPECT_EQ(crash::SymbolizeCrashReport(head), head);
  const std::string no_map = crash::SymbolizeCrashReport(head + "backtrace (thread 1):\n" + frame);
  EXPECT_NE(no_map.find("(no memory map)"), std::string::npos) << no_map;
}

TEST(CrashReportStoreTest, CutShortReportsArePromotedAndOnlyTheNewestAreKept) {
  engine_test::TempDir dir;
  const fs::path folder = dir.path() / "crash";
  for (size_t i = 0; i < crash::CrashReportStore::kKeep + 2; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "20260101-0000%02zu-1.txt", i);
    common::AtomicReplace(folder / name, std::string_view("report"));
  }
  common::AtomicReplace(folder / "20260101-0000zz-1.txt.part", std::string_view("cut"));
  common::AtomicReplace(folder / "20260101-000000-1.seen", std::string_view());

  const crash::CrashReportStore store(folder);
  auto reports = store.Reports();
  ASSERT_EQ(reports.size(), crash::CrashReportStore::kKeep);
  EXPECT_EQ(reports.front().file.filename(), "20260101-000003-1.txt");
  EXPECT_EQ(reports.back().file.filename(), "20260101-0000zz-1.txt");
  EXPECT_FALSE(fs::exists(folder / "20260101-000000-1.txt"));
  EXPECT_FALSE(fs::exists(folder / "20260101-000000-1.seen"));

  store.MarkSeen(reports[0]);
  store.MarkSent(reports[1]);
  reports = store.Reports();
  EXPECT_TRUE(reports[0].seen);
  EXPECT_FALSE(reports[0].sent);
  EXPECT_FALSE(reports[1].seen);
  EXPECT_TRUE(reports[1].sent);
  EXPECT_TRUE(crash::CrashReportStore(dir.path() / "missing").Reports().empty());
}

}  // namespace crash_test
