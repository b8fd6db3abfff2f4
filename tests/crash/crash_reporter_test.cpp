// The crash reporter in a child process forked for each case: the child
// installs it, logs, and dies (a real fault, an uncaught exception, a raised
// signal); the test checks how the child ended and reads its report, then
// names the frames the way the next start does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "crash/crash_report_store.h"
#include "crash/crash_report_symbolizer.h"
#include "crash/crash_reporter.h"
#include "crash/stack_walker.h"
#include "engine/log.h"
#include "tests/support/temp_dir.h"

namespace crash_test {

namespace fs = std::filesystem;
using crash::CrashReporter;

// Functions the backtraces must name: kept out of line.
[[gnu::noinline]] void WriteToAnUnmappedAddress() {
  // The volatile address and store keep the compiler from dropping the write or reasoning about
  // the constant; 16 is the 0x10 that the fault test looks for in the report.
  volatile uintptr_t where = 16;
  *reinterpret_cast<volatile int*>(where) = 1;
}

[[gnu::noinline]] void ThrowWithoutACatch() { throw std::runtime_error("the table has no seats"); }

// Machine code made at run time, as a JIT makes it: in anonymous executable
// memory that no file and no call frame information describes, with a
// frame pointer that points nowhere.
class GeneratedCode {
 public:
  using Function = void (*)(void (*callee)());

  // Calls `callee` (x86-64 only).
  static GeneratedCode Caller() {
    return GeneratedCode({0x55,  // push rbp
                          0x48, 0xBD, 0x50, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x00,
                          0x00,          // mov rbp, junk
                          0xFF, 0xD7,    // call rdi
                          0x5D, 0xC3});  // pop rbp; ret
  }
  // Writes to address 0x10 itself.
  static GeneratedCode Faulting() {
    return GeneratedCode({0x55, 0x48, 0xBD, 0x50, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x00, 0x00,
                          0xC7, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                          0x00,  // mov dword [0x10], 1
                          0x5D, 0xC3});
  }
  static bool Supported() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
  }

  GeneratedCode(const GeneratedCode&) = delete;
  GeneratedCode(GeneratedCode&& other) noexcept : page_(other.page_) { other.page_ = nullptr; }
  ~GeneratedCode() {
    if (page_ != nullptr) ::munmap(page_, kSize);
  }
  Function function() const { return reinterpret_cast<Function>(page_); }
  uintptr_t address() const { return reinterpret_cast<uintptr_t>(page_); }

 private:
  static constexpr size_t kSize = 4096;
  explicit GeneratedCode(const std::vector<unsigned char>& code) {
    void* page = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    std::memcpy(page, code.data(), code.size());
    ::mprotect(page, kSize, PROT_READ | PROT_EXEC);
    page_ = page;
  }
  void* page_ = nullptr;
};

// The named frames of a walk, as the next start would name them.
std::string NamedFrames(const crash::StackWalker::Frame* frames, int count) {
  std::string report =
      "roomshell crash report\nexecutable: " + fs::read_symlink("/proc/self/exe").string() +
      "\nbuild-id: none\nbacktrace (thread 1):\n";
  for (int i = 0; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "#%d 0x%016llx", i,
                  static_cast<unsigned long long>(frames[i].pc));
    report += line;
    const char* mark = crash::StackWalker::Mark(frames[i].how);
    if (*mark != '\0') report += std::string(" ") + mark;
    report += "\n";
  }
  report += "memory map:\n" + common::ReadFile("/proc/self/maps") + "end of memory map\n";
  return crash::SymbolizeCrashReport(report);
}

// The frames from here outwards, walked from a context taken here.
struct Walked {
  std::vector<crash::StackWalker::Frame> frames;
  std::string named;
};
Walked walked_here;

[[gnu::noinline]] void WalkFrom(const ucontext_t& context) {
  static crash::MappedMemory memory;  // large: not on the stack
  const std::string maps = common::ReadFile("/proc/self/maps");
  memory.Parse(maps.data(), maps.size());
  crash::StackWalker::Registers start;
  ASSERT_TRUE(crash::StackWalker::FromContext(&context, start));
  crash::StackWalker::Frame frames[128];
  int count = 0;
  crash::StackWalker(memory).Walk(start, frames, 128, count);
  walked_here.frames.assign(frames, frames + count);
  walked_here.named = NamedFrames(frames, count);
}

// Nothing here but the context (getcontext returns twice), which stays
// valid while the walk below runs.
[[gnu::noinline]] void WalkFromHere() {
  ucontext_t context;
  ::getcontext(&context);
  WalkFrom(context);
  asm volatile("" ::: "memory");
}

uintptr_t generated_at = 0;

[[gnu::noinline]] void CallTheWalkThroughGeneratedCode() {
  const GeneratedCode code = GeneratedCode::Caller();
  generated_at = code.address();
  code.function()(&WalkFromHere);
  asm volatile("" ::: "memory");  // keeps the call a call, not a jump
}

[[gnu::noinline]] void RunGeneratedCodeThatFaults() {
  const GeneratedCode code = GeneratedCode::Faulting();
  code.function()(nullptr);
  asm volatile("" ::: "memory");
}

// The line of `text` that holds `part`, or "".
std::string LineWith(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  if (at == std::string::npos) return {};
  const size_t begin = part.starts_with('\n') ? at + 1 : text.rfind('\n', at) + 1;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Whether the backtrace of a symbolized report reaches a program's main.
bool ReachesMain(const std::string& named) { return named.find(" main+0x") != std::string::npos; }

// The signal the process died of, -1 when it exited.
int RunChild(const std::function<void()>& body) {
  // Empties the stdio buffers before the fork, or the child would inherit pending output and could
  // print it a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A body that returns falls through to _exit, which skips exit handlers and keeps the child
    // from running on into the remaining tests; the parent then sees -1.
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
  // Mutable because OnlyReport is const yet records the path it read.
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
  // <YYYYMMDD>-<HHMMSS>-<milliseconds>-<pid>.txt
  const std::string name = report_file_.filename().string();
  EXPECT_TRUE(name.size() > 24 && name[8] == '-' && name[15] == '-' && name[19] == '-' &&
              name.ends_with(".txt"))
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
    // With no handler on the new thread the throw ends in std::terminate and so in abort; join
    // never returns. The backtrace must be that of the throwing thread, not of the main thread
    // waiting here.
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

TEST_F(CrashReporterTest, AFaultInGeneratedCodeStillLeavesAReportThatReachesMain) {
  if (!GeneratedCode::Supported()) GTEST_SKIP() << "generated code is x86-64's";
  const int died_of = RunChild([this] {
    Prepare(3);
    RunGeneratedCodeThatFaults();
  });
  EXPECT_EQ(died_of, SIGSEGV);
  const std::string report = OnlyReport();
  EXPECT_NE(report.find("\nsignal: SIGSEGV (11), fault at address 0x10"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\nend of report\n"), std::string::npos) << report;
  // No file describes the generated code: its caller is found on the stack.
  const std::string named = crash::SymbolizeCrashReport(report);
  const std::string caller = LineWith(named, "crash_test::RunGeneratedCodeThatFaults()");
  EXPECT_TRUE(caller.ends_with(" (scanned)")) << named;
  EXPECT_TRUE(ReachesMain(named)) << named;
}

[[gnu::noinline]] void RaiseAHandledSignal() {
  struct sigaction action {};
  action.sa_handler = [](int) { WriteToAnUnmappedAddress(); };
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
  ::raise(SIGUSR1);
  asm volatile("" ::: "memory");
}

TEST_F(CrashReporterTest, AFaultInsideASignalHandlerIsFollowedOutOfTheHandler) {
  const int died_of = RunChild([this] {
    Prepare(3);
    RaiseAHandledSignal();
  });
  EXPECT_EQ(died_of, SIGSEGV);
  // Through the kernel's signal frame to the code the signal interrupted.
  const std::string named = crash::SymbolizeCrashReport(OnlyReport());
  const size_t fault = named.find("crash_test::WriteToAnUnmappedAddress()");
  const size_t raiser = named.find("crash_test::RaiseAHandledSignal()");
  EXPECT_NE(fault, std::string::npos) << named;
  EXPECT_NE(raiser, std::string::npos) << named;
  EXPECT_LT(fault, raiser) << named;
  EXPECT_TRUE(ReachesMain(named)) << named;
  // All of it from the files' call frame information.
  EXPECT_EQ(named.find("(scanned)"), std::string::npos) << named;
}

TEST_F(CrashReporterTest, AFaultInsideASectionEndsOnlyThatSection) {
  const int died_of = RunChild([this] {
    Prepare(3);
    CrashReporter::AddSection("broken", [](CrashReporter::Writer& out) {
      out.Put("before the fault\n");
      WriteToAnUnmappedAddress();
      out.Put("after the fault\n");
    });
    CrashReporter::AddSection("kept", [](CrashReporter::Writer& out) {
      out.Put("value ");
      out.Dec(42);
      out.Put(" at ");
      out.Hex(0xbeef, 8);
      out.Put("\n");
    });
    WriteToAnUnmappedAddress();
  });
  EXPECT_EQ(died_of, SIGSEGV);
  const std::string report = OnlyReport();
  EXPECT_NE(report.find("\nerror lines logged: 0\nbroken:\nbefore the fault\n"
                        "(cut short by a fault)\nkept:\nvalue 42 at 0x0000beef\nbacktrace ("),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nend of report\n"), std::string::npos) << report;
  const std::string named = crash::SymbolizeCrashReport(report);
  EXPECT_NE(named.find("crash_test::WriteToAnUnmappedAddress()"), std::string::npos) << named;
  EXPECT_TRUE(ReachesMain(named)) << named;
}

// Whether `sig` waits for this very thread, not for any thread of the process.
bool PendingForThisThread(int sig) {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
  }
  return false;
}

[[gnu::noinline]] void TakeTheForwardedSignal() {
  // Until the other thread has handed the signal on, it waits here.
  for (int i = 0; i < 1000 && !PendingForThisThread(SIGSEGV); ++i) ::usleep(10 * 1000);
  sigset_t segv;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  ::pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
  asm volatile("" ::: "memory");
}

// Sends SIGSEGV to the process while this thread blocks it, so that only
// another thread (started here, waiting) can take it when it is sent.
void SendSigsegvThatOnlyAnotherThreadCanTake() {
  sigset_t segv;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  ::pthread_sigmask(SIG_BLOCK, &segv, nullptr);
  std::atomic<bool> ready{false};
  std::thread other([&ready, segv] {
    ::pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
    ready = true;
    for (;;) ::pause();
  });
  other.detach();
  while (!ready) ::usleep(1000);
  ::kill(::getpid(), SIGSEGV);
}

// The process's pid from a report of a SIGSEGV the process sent itself,
// after checking that the report names that sender (empty if it has no pid).
std::string PidOfSelfSentSigsegv(const std::string& report) {
  const std::string pid = LineWith(report, "\npid: ").substr(5);
  EXPECT_FALSE(pid.empty()) << report;
  if (pid.empty()) return pid;
  EXPECT_NE(report.find("\nsignal: SIGSEGV (11), sent by process " + pid + "\n"), std::string::npos)
      << report;
  return pid;
}

TEST_F(CrashReporterTest, ASignalSentToTheProcessIsReportedByTheMainThread) {
  const int died_of = RunChild([this] {
    Prepare(3);
    SendSigsegvThatOnlyAnotherThreadCanTake();
    TakeTheForwardedSignal();
    ::_exit(3);
  });
  EXPECT_EQ(died_of, SIGSEGV);
  const std::string report = OnlyReport();
  const std::string pid = PidOfSelfSentSigsegv(report);
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(report.find("\nbacktrace (thread " + pid + "):\n"), std::string::npos) << report;
  const std::string named = crash::SymbolizeCrashReport(report);
  EXPECT_NE(named.find("crash_test::TakeTheForwardedSignal()"), std::string::npos) << named;
}

TEST_F(CrashReporterTest, ASentSignalTheMainThreadNeverTakesIsReportedByTheThreadThatGotIt) {
  const int died_of = RunChild([this] {
    Prepare(3);
    SendSigsegvThatOnlyAnotherThreadCanTake();
    ::sleep(30);  // with the signal blocked
    ::_exit(3);
  });
  EXPECT_EQ(died_of, SIGSEGV);
  const std::string report = OnlyReport();
  const std::string pid = PidOfSelfSentSigsegv(report);
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(report.find("\nbacktrace (thread "), std::string::npos) << report;
  EXPECT_EQ(report.find("\nbacktrace (thread " + pid + "):\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nend of report\n"), std::string::npos) << report;
}

TEST(StackWalkerTest, TheMapSaysWhatMayBeRead) {
  const std::string maps =
      "00400000-00401000 r-xp 00000000 08:01 42                         /usr/bin/game\n"
      "00401000-00402000 rw-p 00001000 08:01 42                         /usr/bin/game\n"
      "not a line of the map\n"
      "7f0000000000-7f0000001000 r--p 00000000 00:00 0                  [vvar]\n"
      "7f0000001000-7f0000003000 r-xp 00000000 00:00 0                  [vdso]\n"
      "7f0000010000-7f0000020000 rw-s 00000000 00:05 7                  /dev/dri/card0\n"
      "7f0000020000-7f0000030000 r-xp 00000000 00:00 0 \n"
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                  [stack]\n";
  static crash::MappedMemory memory;
  memory.Parse(maps.data(), maps.size());
  struct Case {
    uintptr_t address;
    bool mapped, readable, code, special;
  };
  const Case cases[] = {
      {0x400000, true, true, true, false},       {0x401fff, true, true, false, false},
      {0x402000, false, false, false, false},    {0x7f0000000010, true, false, false, false},
      {0x7f0000002000, true, true, true, true},  {0x7f0000010000, true, false, false, false},
      {0x7f0000020000, true, true, true, false}, {0x7ffc00020ff8, true, true, false, false},
      {0x10, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const crash::MappedMemory::Range* range = memory.Find(c.address);
    ASSERT_EQ(range != nullptr, c.mapped);
    EXPECT_EQ(memory.IsCode(c.address), c.code);
    if (range == nullptr) continue;
    EXPECT_EQ(range->readable, c.readable);
    EXPECT_EQ(range->special, c.special);
  }
  EXPECT_EQ(memory.size(), 7);

  // Against the real memory of this process.
  const std::string real = common::ReadFile("/proc/self/maps");
  memory.Parse(real.data(), real.size());
  const uint64_t here = 0x1122334455667788u;
  uint64_t read = 0;
  EXPECT_TRUE(memory.Read(reinterpret_cast<uintptr_t>(&here), read));
  EXPECT_EQ(read, here);
  EXPECT_FALSE(memory.Read(uintptr_t{16}, read));
  // A return address follows a call; the start of a function does not.
  EXPECT_FALSE(memory.FollowsCall(reinterpret_cast<uintptr_t>(&WriteToAnUnmappedAddress) + 1));
}

TEST(StackWalkerTest, AWalkThroughGeneratedCodeScansItsWayBackToMain) {
  if (!GeneratedCode::Supported()) GTEST_SKIP() << "generated code is x86-64's";
  CallTheWalkThroughGeneratedCode();
  const auto& frames = walked_here.frames;
  const std::string& named = walked_here.named;
  // The generated code's frame is known from its callee's information; its
  // caller is found by scanning, and from there on the walk is exact again.
  size_t generated = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].pc - generated_at < 4096) generated = i;
  }
  ASSERT_LT(generated + 1, frames.size()) << named;
  EXPECT_EQ(frames[generated + 1].how, crash::StackWalker::How::kScanned) << named;
  for (size_t i = 1; i <= generated; ++i) {
    EXPECT_EQ(frames[i].how, crash::StackWalker::How::kCfi) << i << "\n" << named;
  }
  const size_t walk = named.find("crash_test::WalkFromHere()");
  const size_t caller = named.find("crash_test::CallTheWalkThroughGeneratedCode()");
  EXPECT_LT(walk, caller) << named;
  EXPECT_NE(caller, std::string::npos) << named;
  EXPECT_TRUE(
      LineWith(named, "crash_test::CallTheWalkThroughGeneratedCode()").ends_with(" (scanned)"))
      << named;
  EXPECT_TRUE(ReachesMain(named)) << named;
  // The symbolizer keeps a named report as it is.
  EXPECT_EQ(crash::SymbolizeCrashReport(named), named);
}

TEST(CrashReportSymbolizerTest, AFrameOfAnExecutableRebuiltSinceTheCrashKeepsItsAddress) {
  // The memory map of this very process, but another build id.
  const std::string maps = common::ReadFile("/proc/self/maps");
  const std::string executable = fs::read_symlink("/proc/self/exe").string();
  // The function's own entry address serves as the frame, hence the offset +0x0 expected below.
  const auto address = reinterpret_cast<uintptr_t>(&WriteToAnUnmappedAddress);
  char frame[64];
  std::snprintf(frame, sizeof frame, "#0 0x%016llx\n", static_cast<unsigned long long>(address));
  const std::string head = "roomshell crash report\nexecutable: " + executable + "\n";
  const std::string tail = std::string("backtrace (thread 1):\n") + frame + "memory map:\n" + maps +
                           "end of memory map\nend of report\n";

  // The map and path match this process, so the differing build id alone must stop the naming. The
  // frame's line break is left out of the comparison because the note follows on the same line.
  const std::string changed = crash::SymbolizeCrashReport(head + "build-id: 00ff\n" + tail);
  EXPECT_NE(changed.find(std::string(frame, std::strlen(frame) - 1) +
                         " (executable changed since the crash)"),
            std::string::npos)
      << changed;
  // With "none" as the build id the same frame is named.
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
  // The two-digit counter makes name order equal age order. These kKeep + 2 reports and the cut
  // one below are three too many, so 00, 01 and 02 go and 03 becomes the oldest left.
  for (size_t i = 0; i < crash::CrashReportStore::kKeep + 2; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "20260101-0000%02zu-1.txt", i);
    common::AtomicReplace(folder / name, std::string_view("report"));
  }
  // "zz" sorts after any digits, which makes the cut report the newest; it must come back under
  // its name without ".part".
  common::AtomicReplace(folder / "20260101-0000zz-1.txt.part", std::string_view("cut"));
  // A marker of the oldest report, which must disappear together with it.
  common::AtomicReplace(folder / "20260101-000000-1.seen", std::string_view());

  const crash::CrashReportStore store(folder);
  auto reports = store.Reports();
  ASSERT_EQ(reports.size(), crash::CrashReportStore::kKeep);
  EXPECT_EQ(reports.front().file.filename(), "20260101-000003-1.txt");
  EXPECT_EQ(reports.back().file.filename(), "20260101-0000zz-1.txt");
  EXPECT_FALSE(fs::exists(folder / "20260101-000000-1.txt"));
  EXPECT_FALSE(fs::exists(folder / "20260101-000000-1.seen"));

  // The marks go on two different reports, and the list is read again to show that each mark is
  // stored and touches neither the other flag nor the other report.
  store.MarkSeen(reports[0]);
  store.MarkSent(reports[1]);
  reports = store.Reports();
  EXPECT_TRUE(reports[0].seen);
  EXPECT_FALSE(reports[0].sent);
  EXPECT_FALSE(reports[1].seen);
  EXPECT_TRUE(reports[1].sent);
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(crash::CrashReportStore(dir.path() / "missing").Reports().empty());
}

}  // namespace crash_test
