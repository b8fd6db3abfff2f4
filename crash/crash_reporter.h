// CrashReporter: a report of how the process died, written when it dies of a
// fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or of an uncaught
// C++ exception, as <data>/crash/<UTC time>-<milliseconds>-<pid>.txt
// (20261226-054736-120-4242.txt):
//
//   roomshell crash report
//   time: 2026-12-26 05:47:36 UTC
//   pid: 4242
//   signal: SIGSEGV (11), fault at address 0x0
//   exception: std::runtime_error: ...        (after an uncaught exception)
//   executable: /usr/bin/roomshell
//   build-id: 5c0f...                          (of the executable)
//   release: 2 (channel https://...)           (SetRelease; "none" before)
//   modules: base/base_script 1.0.2, ...
//   device: ann                                (SetDevice; "none" before)
//   error lines logged: 3                      (lines at or above the counted level)
//   lua stack:                                 (sections added by AddSection)
//   ...
//   backtrace (thread 4242):
//   #0 0x000055d0c0a1b2c3                      (the interrupted instruction)
//   #1 0x000055d0c0a1a000                      (return addresses, innermost first)
//   #2 0x00007f0a11223344 (scanned)            (how a frame was found, see stack_walker.h)
//   memory map:
//   ... the process's /proc/self/maps ...
//   end of memory map
//   last log lines (200 of 1234):
//   05:47:35.120 INFO [SecureRelease] starting release 2 of ...
//   end of report
//
// How it stays safe in a dying process: everything the handler touches is
// preallocated at Install (the ring of the last kLogLines log lines, fed by
// the engine log's tap; the context lines; the report's path; room for the
// memory map); the handler runs on an alternate stack on the installing
// thread, takes no lock, allocates nothing and uses only async-signal-safe
// calls (open, write, read, fsync, rename, sigprocmask). The backtrace comes
// from its own walker (stack_walker.h), which reads memory only where the
// map says it may, so it gets through the frames of generated code (the Lua
// JIT's) and of hand-written assembly (the Lua VM's) and still reaches
// main. What is known without walking (the lines down to "error lines
// logged") is on disk before anything is walked, and each section and the
// walk run under a fault guard: a fault inside one ends that part with a
// line saying so, and the rest of the report is still written. The report
// is written to a ".part" file and renamed when complete. Frames are raw
// addresses; names come after the fact from the memory map
// (crash_report_symbolizer.h), at the next start.
//
// A signal sent to the process (kill) that the kernel delivers to another
// thread is handed on to the installing thread, so that its report is the
// main thread's; when that thread has not taken it within 2 s, the thread
// that got it reports. Afterwards the signal is raised again with its default
// action, so the exit status stays the signal's (an uncaught exception ends
// as SIGABRT). A second fatal signal on another thread waits for the first
// report; one on the reporting thread itself ends the process at once.
//
// Install once, early in main, from the main thread. The setters belong to
// one thread at a time (the main thread); a crash during a change reports
// the previous value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/log.h"

namespace crash {

class CrashReporter {
 public:
  static constexpr int kLogLines = 200;
  static constexpr size_t kLineBytes = 480;      // longer log lines are cut
  static constexpr size_t kContextBytes = 4096;  // release text, exception text

  // Installs the handlers, the terminate handler and the log tap; reports go
  // to `data_dir`/crash/ (created here; an IOException when it cannot be). A
  // later call changes nothing and returns false.
  static bool Install(const std::filesystem::path& data_dir);
  static bool Installed();
  // The folder reports are written to; empty before Install.
  static std::filesystem::path ReportDir();

  static void SetDevice(std::string_view name);
  // The texts of the "release:" and "modules:" lines.
  static void SetRelease(std::string_view sequence_and_channel, std::string_view modules);
  // What the setters set last ("" before), for the other reports of the
  // crash folder. The setters' thread.
  static std::string Device();
  static std::string Release();
  static std::string Modules();
  // Log lines at or above `level` are counted in the report (Error unless set).
  static void SetCountedLevel(engine::LogLevel level);

  // Text written into a report from inside the signal handler.
  class Writer {
   public:
    virtual void Put(const char* text, size_t n) = 0;
    void Put(const char* text);
    void Dec(uint64_t value, int min_digits = 1);
    void Hex(uint64_t value, int min_digits = 1);  // "0x..."

   protected:
    ~Writer() = default;
  };
  // Writes the lines of a section of the report, on the crashing thread,
  // inside the signal handler: it must do only what is safe there (no
  // allocation, no lock) and may read state the thread had when it died.
  using Section = void (*)(Writer& out);
  // Adds a section "`title`:" before the backtrace (`title` must live as
  // long as the process); at most four. False when there is no room.
  static bool AddSection(const char* title, Section write);

  // The log lines the ring holds now, oldest first, as the report lists them.
  static std::string RecentLines();
};

}  // namespace crash
