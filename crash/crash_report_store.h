// CrashReportStore: the reports earlier runs left in a crash folder, and
// what has been done with each of them.
//
//   <name>.txt        a report (CrashReporter writes it, Symbolize names its frames)
//   <name>.txt.part   a report whose writing was cut short: Reports() turns
//                     it into a .txt, since a partial report beats none
//   <name>.seen       the start after the crash has said so in the log
//   <name>.sent       the report has reached the crash service
//
// The folder's error and hang reports (crash/error_reports.h) are not
// among them: they keep their own files and marks.
//
// A crash loop must not fill the device: beyond kKeep reports, the oldest
// go, with their marks. Names sort by the time in them (to the
// millisecond), so oldest first is name order. Files are replaced only
// through common::AtomicReplace.
//
// Main thread; one store per folder at a time.
#pragma once

#include <filesystem>
#include <vector>

namespace crash {

class CrashReportStore {
 public:
  static constexpr size_t kKeep = 10;

  struct Report {
    std::filesystem::path file;
    bool seen = false;
    bool sent = false;
  };

  explicit CrashReportStore(std::filesystem::path dir) : _dir(std::move(dir)) {}

  // Every report of the folder, oldest first, after promoting cut-short
  // ones and dropping the oldest beyond kKeep. A missing folder has none.
  std::vector<Report> Reports() const;
  // Rewrites the report with named frames (crash_report_symbolizer.h); no
  // change when it has them already.
  void Symbolize(const Report& report) const;
  void MarkSeen(Report& report) const;
  void MarkSent(Report& report) const;

 private:
  std::filesystem::path _dir;
};

}  // namespace crash
