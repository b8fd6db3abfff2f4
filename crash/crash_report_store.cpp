/*
 * Keeps each report's state as empty marker files beside it, so progress lasts across runs without
 * touching the report. Reports() is the entry point: it lists the folder, renames cut-short
 * reports, sorts, prunes and then reads the marks. The other methods take a Report from that list;
 * the two Mark methods write the marker before setting the flag, so a throw while writing leaves
 * the flag false.
 */
#include "crash/crash_report_store.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "common/atomic_file.h"
#include "crash/crash_report_symbolizer.h"
#include "crash/error_reports.h"

namespace crash {

namespace {

namespace fs = std::filesystem;

// Swaps the extension: a.txt with .seen gives a.seen.
fs::path Mark(const fs::path& report, const char* suffix) {
  fs::path mark = report;
  mark.replace_extension(suffix);
  return mark;
}

}  // namespace

std::vector<CrashReportStore::Report> CrashReportStore::Reports() const {
  std::error_code ec;
  if (!fs::is_directory(_dir, ec)) return {};
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(_dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    fs::path path = entry.path();
    const std::string name = path.filename().string();
    if (name.ends_with(".txt.part")) {
      fs::path promoted = path;
      promoted.replace_extension();  // drops ".part"
      try {
        common::AtomicRename(path, promoted);
        files.push_back(promoted);
      } catch (const std::exception&) {
        // Left for a later start.
      }
    } else if (name.ends_with(".txt") && name.front() != '.' && !ErrorReports::IsReportName(name)) {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  // A name can appear twice: promoting a.txt.part adds a.txt, which the iteration may list too.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  while (files.size() > kKeep) {
    // Marks go first: listing follows .txt files, so a mark that outlived its report would never
    // be removed.
    fs::remove(Mark(files.front(), ".seen"), ec);
    fs::remove(Mark(files.front(), ".sent"), ec);
    fs::remove(files.front(), ec);
    files.erase(files.begin());
  }
  std::vector<Report> reports;
  for (const fs::path& file : files) {
    reports.push_back(
        {file, fs::exists(Mark(file, ".seen"), ec), fs::exists(Mark(file, ".sent"), ec)});
  }
  return reports;
}

void CrashReportStore::Symbolize(const Report& report) const {
  const std::string text = common::ReadFile(report.file);
  const std::string named = SymbolizeCrashReport(text);
  if (named != text) common::AtomicReplace(report.file, std::string_view(named));
}

void CrashReportStore::MarkSeen(Report& report) const {
  common::AtomicReplace(Mark(report.file, ".seen"), std::string_view());
  report.seen = true;
}

void CrashReportStore::MarkSent(Report& report) const {
  common::AtomicReplace(Mark(report.file, ".sent"), std::string_view());
  report.sent = true;
}

}  // namespace crash
