// ErrorReports: the reports of what goes wrong without ending the process,
// uncaught Lua errors and hangs, kept beside the crash reports, one file per
// signature (common/error_signature.h), so that an error that comes back a
// thousand times is one report that says so:
//
//   <dir>/error-<signature>.txt   (hang-<signature>.txt for a hang)
//
//   roomshell error report                    ("roomshell hang report")
//   kind: error                               (or hang)
//   signature: 3f0c9a1b2c3d4e5f
//   entry: Update                             (what the error ended)
//   message: Main.lua:4: boom 17              (the latest one's, on one line)
//   first: 2027-01-04 11:00:00 UTC
//   last: 2027-01-04 11:00:02 UTC
//   occurrences: 115
//   release: 2 (channel https://...)          (as the crash report names them,
//   modules: base/base_script 1.0.2, ...       at the latest occurrence)
//   device: ann
//   traceback:                                (an error: the Lua traceback)
//   stack traceback:
//   	Main.lua:4: in function 'Update'
//   lua stack:                                (a hang: where Lua was, or "none")
//   main thread backtrace:                    (a hang: the main thread's frames)
//   #0 0x000055d0c0a1b2c3 Foo()+0x43 (foo.cpp:57) [roomshell]
//   end of report
//
// Counts go on across runs: a report found in the folder is continued. The
// first occurrence of a signature is written at once (up to
// kPromptWritesPerSecond reports a second); the later ones at most once a
// second (Poll), and all that is behind at Flush. Messages longer than
// kMaxMessageBytes, tracebacks and backtraces longer than kMaxTextBytes are
// cut, so a report stays far below what the crash service takes. Beyond kKeep
// reports, the one whose last occurrence is oldest goes, with its mark.
//
// Sending: `<name>.sent` holds the count of the last text the service
// accepted, so a report whose count has grown since is unsent again.
// TakeUploads hands out each unsent report at most once a minute (on the
// caller's clock, the engine's real time in the program, a manual one in
// tests) and never while its previous upload is under way; reports left
// unsent by an earlier run are due at once. A failed upload is tried
// again a minute later, and at the next start.
//
// Files are replaced through common::AtomicReplace. Thread-safe: the hang
// watch records from its own thread while the main thread polls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"

namespace crash {

class ErrorReports {
 public:
  static constexpr size_t kKeep = 50;
  static constexpr double kWriteSeconds = 1;
  static constexpr double kUploadSeconds = 60;
  static constexpr size_t kMaxTextBytes = 64 * 1024;  // of a traceback or backtrace
  static constexpr size_t kMaxMessageBytes = 4096;    // longer messages are cut
  // New reports written at once in a second; more wait for Poll, so that a
  // flood of different errors does not stall the frames on file syncs.
  static constexpr int kPromptWritesPerSecond = 8;

  struct Occurrence {
    std::string kind = "error";  // or "hang"
    std::string signature;       // 16 hex digits
    std::string entry;
    std::string message;
    std::string traceback;  // the Lua traceback (a hang's Lua stack)
    std::string backtrace;  // a hang: the main thread's frames, one a line
  };
  struct Upload {
    std::string name;  // the file's name
    std::string text;
    uint64_t occurrences = 0;
  };

  // Whether `file_name` is one of these reports (and not a crash report).
  static bool IsReportName(std::string_view file_name);

  // Continues the reports `dir` holds (created when missing). `utc_now`
  // gives the wall clock's "YYYY-MM-DD HH:MM:SS UTC" (the system's unless
  // given).
  explicit ErrorReports(std::filesystem::path dir, std::function<std::string()> utc_now = {});
  ~ErrorReports();
  ErrorReports(const ErrorReports&) = delete;
  ErrorReports& operator=(const ErrorReports&) = delete;

  // One occurrence at `now` (seconds on the rate clock). An occurrence
  // without a signature or of an unknown kind is refused.
  void Record(const Occurrence& occurrence, double now);
  // Writes each report that is behind and was last written a second ago.
  void Poll(double now);
  // Writes every report that is behind.
  void Flush();
  // The reports to send now (each written first, so the text is the
  // file's); they count as under way until Uploaded.
  std::vector<Upload> TakeUploads(double now);
  void Uploaded(const std::string& name, uint64_t occurrences, bool accepted);

  // The count of `kind`'s report with `signature`; 0 when there is none.
  uint64_t Occurrences(const std::string& kind, const std::string& signature) const;

 private:
  struct Report {
    Occurrence latest;
    std::string first, last;               // wall clock
    std::string release, modules, device;  // when the latest occurrence came
    uint64_t occurrences = 0;
    uint64_t written = 0;  // the count the file holds
    uint64_t sent = 0;     // the count the service accepted
    std::optional<double> wrote_at;
    std::optional<double> upload_at;
    bool uploading = false;
    bool write_failed = false;  // said once until a write succeeds
  };

  static std::string Name(const std::string& kind, const std::string& signature);
  std::string Render(const Report& report) const ROOMSHELL_REQUIRES(mutex_);
  void Write(const std::string& name, Report& report, double now) ROOMSHELL_REQUIRES(mutex_);
  void Load() ROOMSHELL_REQUIRES(mutex_);
  void DropOldest() ROOMSHELL_REQUIRES(mutex_);

  const std::filesystem::path dir_;
  const std::function<std::string()> utc_now_;
  mutable common::Mutex mutex_;
  std::map<std::string, Report> reports_ ROOMSHELL_GUARDED_BY(mutex_);  // by file name
  double prompt_second_ ROOMSHELL_GUARDED_BY(mutex_) = -1;
  int prompt_writes_ ROOMSHELL_GUARDED_BY(mutex_) = 0;
};

}  // namespace crash
