/*
 * Keeps the count and the latest details of each distinct error or hang in a map keyed by file
 * name, with a text file beside it. Three counters steer a report: Record raises `occurrences`, a
 * successful Write brings `written` level with it, and an accepted upload moves `sent`. Load
 * parses what Render printed, so labels and section lines have to change in both together. One
 * mutex covers the map and the budget of prompt writes, and it stays held during file writes. Each
 * report from TakeUploads needs its call to Uploaded, or it stays under way and is not handed out
 * again.
 */
#include "crash/error_reports.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/atomic_file.h"
#include "crash/crash_reporter.h"
#include "engine/log.h"

namespace crash {

namespace {

namespace fs = std::filesystem;

// A kind is also the start of the file name, and Load cuts that name at its first '-', so a kind
// must not contain one.
constexpr const char* kKinds[] = {"error", "hang"};

bool KnownKind(const std::string& kind) {
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// The signature becomes part of a path, so the fixed length and alphabet also keep separators and
// dots out of it. Upper-case digits are refused.
bool IsSignature(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The fields run from year to second with fixed widths, so comparing two of these strings as text
// compares their times; DropOldest relies on that.
std::string SystemUtcNow() {
  const time_t now = ::time(nullptr);
  struct tm utc = {};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// A value with a line break would spill into further lines, which Field or Section could then take
// for labels.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Cutting is repeatable: a text already cut is 10 bytes over the bound, so it is cut at the same
// place and gets the same ending when Load reads it back. Trailing newlines go because Render adds
// its own.
std::string Bounded(std::string text, size_t bound = ErrorReports::kMaxTextBytes) {
  if (text.size() > bound) {
    text.resize(bound);
    text += "\n... (cut)";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The mark does not end in .txt, so IsReportName turns it down and Load does not take it for a
// report.
fs::path Mark(const fs::path& report) {
  fs::path mark = report;
  mark.replace_extension(".sent");
  return mark;
}

std::string OrNone(const std::string& text) { return text.empty() ? "none" : text; }

// The value of the line "label: value", or nothing.
std::optional<std::string> Field(const std::vector<std::string>& lines, std::string_view label) {
  for (const std::string& line : lines) {
    // The size test comes first to keep both index reads in range: for "first" the line needs at
    // least 7 characters. The first match wins, and Render prints the fields above the traceback,
    // so traceback text cannot replace them.
    if (line.size() > label.size() + 1 && line.starts_with(label) && line[label.size()] == ':' &&
        line[label.size() + 1] == ' ')
      return line.substr(label.size() + 2);
  }
  return std::nullopt;
}

// The lines between the line `from` and the line `to`, joined.
std::string Section(const std::vector<std::string>& lines, std::string_view from,
                    std::string_view to) {
  std::string text;
  bool inside = false;
  for (const std::string& line : lines) {
    if (inside && (line == to || line == "end of report")) break;
    if (inside) text += line + "\n";
    // Tested last so that the heading itself stays out of the text. Whole lines are compared, so
    // Lua's own "stack traceback:" does not open the section "traceback:".
    if (line == from) inside = true;
  }
  return Bounded(text);
}

}  // namespace

bool ErrorReports::IsReportName(std::string_view file_name) {
  if (!file_name.ends_with(".txt")) return false;
  for (std::string_view kind : kKinds) {
    // The exact length makes the 16-character cut below complete: an error report's name has 5 + 1
    // + 16 + 4 = 26 characters.
    if (file_name.size() == kind.size() + 1 + 16 + 4 && file_name.starts_with(kind) &&
        file_name[kind.size()] == '-' && IsSignature(file_name.substr(kind.size() + 1, 16)))
      return true;
  }
  return false;
}

std::string ErrorReports::Name(const std::string& kind, const std::string& signature) {
  return kind + "-" + signature + ".txt";
}

ErrorReports::ErrorReports(fs::path dir, std::function<std::string()> utc_now)
    : dir_(std::move(dir)), utc_now_(utc_now ? std::move(utc_now) : SystemUtcNow) {
  std::error_code ec;
  // A folder that cannot be created does not stop construction; the writes into it fail later and
  // are logged there.
  fs::create_directories(dir_, ec);
  common::MutexLock lock(mutex_);
  Load();
}

// Writes what the rate limits still hold back. Other threads must have stopped using the object by
// now.
ErrorReports::~ErrorReports() { Flush(); }

void ErrorReports::Load() {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsReportName(name) || !entry.is_regular_file(ec)) continue;
    // The try is inside the loop so that one unreadable file costs only its own report.
    try {
      std::vector<std::string> lines;
      const std::string text = common::ReadFile(entry.path());
      for (size_t at = 0; at < text.size();) {
        // A last line without a newline makes find return npos; min turns that into the end of the
        // text, and `at` then steps past it and ends the loop.
        const size_t nl = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
      Report report;
      // Kind and signature come from the checked file name, not the text, so they agree with the
      // map key.
      report.latest.kind = name.substr(0, name.find('-'));
      report.latest.signature = name.substr(name.find('-') + 1, 16);
      report.latest.entry = Field(lines, "entry").value_or("");
      report.latest.message = Field(lines, "message").value_or("");
      report.first = Field(lines, "first").value_or("");
      report.last = Field(lines, "last").value_or(report.first);
      report.release = Field(lines, "release").value_or("");
      report.modules = Field(lines, "modules").value_or("");
      report.device = Field(lines, "device").value_or("");
      report.occurrences =
          std::strtoull(Field(lines, "occurrences").value_or("0").c_str(), nullptr, 10);
      if (report.latest.kind == "hang") {
        report.latest.traceback = Section(lines, "lua stack:", "main thread backtrace:");
        if (report.latest.traceback == "none") report.latest.traceback.clear();
        report.latest.backtrace = Section(lines, "main thread backtrace:", "");
      } else {
        report.latest.traceback = Section(lines, "traceback:", "");
      }
      // The file already holds this count, so nothing is behind. `wrote_at` stays unset, which
      // makes the first Record of this run write promptly.
      report.written = report.occurrences;
      if (fs::exists(Mark(entry.path()), ec))
        report.sent = std::strtoull(common::ReadFile(Mark(entry.path())).c_str(), nullptr, 10);
      // Stored only once all of it is read, so an exception above leaves no half-filled report in
      // the map.
      reports_[name] = std::move(report);
    } catch (const std::exception& e) {
      engine::Log::Warning("[ErrorReports] " + name + " cannot be read: " + e.what());
    }
  }
}

std::string ErrorReports::Render(const Report& report) const {
  const Occurrence& o = report.latest;
  std::string text = "roomshell " + o.kind + " report\n";
  text += "kind: " + o.kind + "\n";
  text += "signature: " + o.signature + "\n";
  text += "entry: " + OrNone(OneLine(o.entry)) + "\n";
  text += "message: " + OneLine(o.message) + "\n";
  text += "first: " + report.first + "\n";
  text += "last: " + report.last + "\n";
  text += "occurrences: " + std::to_string(report.occurrences) + "\n";
  text += "release: " + OrNone(report.release) + "\n";
  text += "modules: " + OrNone(report.modules) + "\n";
  text += "device: " + OrNone(report.device) + "\n";
  if (o.kind == "hang") {
    text += "lua stack:\n" + OrNone(o.traceback) + "\n";
    text += "main thread backtrace:\n" + OrNone(o.backtrace) + "\n";
  } else {
    text += "traceback:\n" + OrNone(o.traceback) + "\n";
  }
  text += "end of report\n";
  return text;
}

void ErrorReports::Write(const std::string& name, Report& report, double now) {
  try {
    common::AtomicReplace(dir_ / name, std::string_view(Render(report)));
    // Reached only when the replace did not throw, so a failed write leaves the report behind and
    // Poll picks it up again.
    report.written = report.occurrences;
    report.wrote_at = now;
    report.write_failed = false;
  } catch (const std::exception& e) {
    // Tried again a second later (a full disk may make room).
    if (!report.write_failed)
      engine::Log::Warning("[ErrorReports] " + name + " cannot be written: " + e.what());
    report.write_failed = true;
    report.wrote_at = now;
  }
}

void ErrorReports::DropOldest() {
  auto oldest =
      std::min_element(reports_.begin(), reports_.end(),
                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  if (oldest == reports_.end()) return;
  std::error_code ec;
  // The mark has to go with the report. With a mark of 115 left over, a new report of the same
  // signature would count as sent after the next Load until it passed 115.
  fs::remove(dir_ / oldest->first, ec);
  fs::remove(Mark(dir_ / oldest->first), ec);
  // Erased last, since both paths above are built from its key.
  reports_.erase(oldest);
}

void ErrorReports::Record(const Occurrence& occurrence, double now) {
  if (!KnownKind(occurrence.kind) || !IsSignature(occurrence.signature)) return;
  const std::string name = Name(occurrence.kind, occurrence.signature);
  // Called before the lock, so a supplied clock function does not run with `mutex_` held.
  const std::string utc = utc_now_();
  common::MutexLock lock(mutex_);
  auto it = reports_.find(name);
  // The loop below frees places until one is left, as Load may have taken in more than kKeep
  // files.
  if (it == reports_.end()) {
    while (reports_.size() >= kKeep) DropOldest();
    it = reports_.emplace(name, Report{}).first;
    it->second.first = utc;
  }
  Report& report = it->second;
  report.latest = occurrence;
  report.latest.message = Bounded(occurrence.message, kMaxMessageBytes);
  report.latest.traceback = Bounded(occurrence.traceback);
  report.latest.backtrace = Bounded(occurrence.backtrace);
  report.last = utc;
  report.release = CrashReporter::Release();
  report.modules = CrashReporter::Modules();
  report.device = CrashReporter::Device();
  ++report.occurrences;
  // A new report, and the first occurrence of this run, is on disk at once,
  // unless many came in this second.
  if (report.wrote_at) return;
  // The budget runs in windows that start with a write. With eight new reports from 5.0 to 5.3, a
  // ninth at 5.4 waits for Poll, and one at 6.0 opens a new window.
  if (now - prompt_second_ >= 1) {
    prompt_second_ = now;
    prompt_writes_ = 0;
  }
  if (prompt_writes_ < kPromptWritesPerSecond) {
    ++prompt_writes_;
    Write(name, report, now);
  }
}

void ErrorReports::Poll(double now) {
  common::MutexLock lock(mutex_);
  for (auto& [name, report] : reports_) {
    if (report.written == report.occurrences) continue;
    // A report that missed the prompt budget has no `wrote_at` and is written on the next Poll
    // without waiting.
    if (report.wrote_at && now - *report.wrote_at < kWriteSeconds) continue;
    Write(name, report, now);
  }
}

void ErrorReports::Flush() {
  common::MutexLock lock(mutex_);
  for (auto& [name, report] : reports_) {
    // Flush has no clock, so it keeps the earlier write time, or 0 for a report not yet written.
    if (report.written != report.occurrences) Write(name, report, report.wrote_at.value_or(0));
  }
}

std::vector<ErrorReports::Upload> ErrorReports::TakeUploads(double now) {
  std::vector<Upload> uploads;
  common::MutexLock lock(mutex_);
  for (auto& [name, report] : reports_) {
    if (report.uploading || report.occurrences <= report.sent) continue;
    if (report.upload_at && now - *report.upload_at < kUploadSeconds) continue;
    if (report.written != report.occurrences) Write(name, report, now);
    if (report.written != report.occurrences) continue;  // not on disk: not sent either
    report.uploading = true;
    // The minute counts from the hand-out, not from the answer.
    report.upload_at = now;
    // The count travels with its text. If 3 more occurrences arrive while 115 is under way,
    // Uploaded marks 115 and the report, now at 118, is due again.
    uploads.push_back({name, Render(report), report.occurrences});
  }
  return uploads;
}

void ErrorReports::Uploaded(const std::string& name, uint64_t occurrences, bool accepted) {
  common::MutexLock lock(mutex_);
  auto it = reports_.find(name);
  // DropOldest may have removed the report while its upload was under way.
  if (it == reports_.end()) return;
  Report& report = it->second;
  report.uploading = false;
  if (!accepted || occurrences <= report.sent) return;
  // Set before the mark is written: if that fails, this run does not send the same count again,
  // but the next start, reading the old mark, does.
  report.sent = occurrences;
  try {
    common::AtomicReplace(Mark(dir_ / name), std::string_view(std::to_string(occurrences)));
  } catch (const std::exception& e) {
    engine::Log::Warning("[ErrorReports] " + name + " sent but not marked: " + e.what());
  }
}

uint64_t ErrorReports::Occurrences(const std::string& kind, const std::string& signature) const {
  common::MutexLock lock(mutex_);
  auto it = reports_.find(Name(kind, signature));
  return it == reports_.end() ? 0 : it->second.occurrences;
}

}  // namespace crash
