/*
 * Records script errors from the sink in one shared ErrorReports object and posts what falls due.
 * Awake creates the object, publishes it for other threads and then subscribes; Update drives the
 * writing and the uploads from one clock reading a frame; OnDestroy undoes Awake's steps in
 * reverse. Without an installed crash reporter `_reports` stays null and nothing is recorded or
 * posted.
 */
#include "startup/error_reporting.h"

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "app/game_application.h"
#include "common/mutex.h"
#include "crash/crash_report_symbolizer.h"
#include "crash/crash_reporter.h"
#include "engine/log.h"
#include "engine/time.h"
#include "startup/crash_report_setup.h"

namespace roomshell {

namespace {

struct Published {
  common::Mutex mutex;
  std::shared_ptr<crash::ErrorReports> reports ROOMSHELL_GUARDED_BY(mutex);
};
Published& ThePublished() {
  static Published published;
  return published;
}
void Publish(std::shared_ptr<crash::ErrorReports> reports) {
  Published& published = ThePublished();
  common::MutexLock lock(published.mutex);
  published.reports = std::move(reports);
}

// Relaxed order is enough: readers want the number alone and read no other data on the strength of
// it.
std::atomic<double> frame_time{0};

}  // namespace

// Returns a copy made under the lock, so a caller's reports stay alive even if OnDestroy clears
// the slot meanwhile.
std::shared_ptr<crash::ErrorReports> ErrorReporting::Reports() {
  Published& published = ThePublished();
  common::MutexLock lock(published.mutex);
  return published.reports;
}

double ErrorReporting::FrameTime() { return frame_time.load(std::memory_order_relaxed); }

void ErrorReporting::Awake() {
  if (!crash::CrashReporter::Installed()) return;
  try {
    _reports = std::make_shared<crash::ErrorReports>(crash::CrashReporter::ReportDir());
  } catch (const std::exception& e) {
    engine::Log::Warning(std::string("[ErrorReports] no error reports: ") + e.what());
    return;
  }
  // Stored before Publish, so a thread that obtains the reports does not find the initial 0 as the
  // time.
  frame_time.store(engine::Time::realtimeSinceStartup(), std::memory_order_relaxed);
  Publish(_reports);
  _subscription =
      lua::ScriptErrorSink::Subscribe([this](const lua::ScriptError& e) { OnError(e); });
}

void ErrorReporting::OnError(const lua::ScriptError& error) {
  if (!_reports || error.cause == lua::ScriptError::Cause::kQuit) return;
  crash::ErrorReports::Occurrence occurrence;
  occurrence.signature = error.signature;
  occurrence.entry = error.entry;
  occurrence.message = error.message;
  occurrence.traceback = error.traceback;
  if (error.cause == lua::ScriptError::Cause::kBudget) {
    occurrence.kind = "hang";
    occurrence.backtrace = crash::SymbolizeFrames(error.native_frames);
  }
  _reports->Record(occurrence, engine::Time::realtimeSinceStartup());
}

void ErrorReporting::Update() {
  if (!_reports) return;
  const double now = engine::Time::realtimeSinceStartup();
  frame_time.store(now, std::memory_order_relaxed);
  lua::ScriptErrorSink::FlushRepeats();
  _reports->Poll(now);
  if (!_service_url) return;
  std::vector<crash::ErrorReports::Upload> uploads = _reports->TakeUploads(now);
  if (uploads.empty()) return;
  GameApplication* host = GameApplication::Instance();
  for (crash::ErrorReports::Upload& upload : uploads) {
    if (host == nullptr || host->IsDestroyed()) {
      // TakeUploads has already handed this one out, so it is answered as not accepted.
      _reports->Uploaded(upload.name, upload.occurrences, false);
      continue;
    }
    // The post can outlive this component, so the callback holds a weak pointer and not `this`.
    // The count is copied now: if the upload carries 5 occurrences and 2 more are recorded while
    // it runs, the answer still says 5.
    std::weak_ptr<crash::ErrorReports> reports = _reports;
    const std::string name = upload.name;
    const uint64_t occurrences = upload.occurrences;
    host->StartCoroutine(CrashReportSetup::Send(
        *_service_url, name, std::move(upload.text), [reports, name, occurrences](bool accepted) {
          if (auto live = reports.lock()) live->Uploaded(name, occurrences, accepted);
          if (accepted) engine::Log::Info("[ErrorReports] sent " + name);
        }));
  }
}

void ErrorReporting::OnDestroy() {
  // Unsubscribing comes first so that no new error is delivered while the reports are flushed and
  // released.
  _subscription.Reset();
  if (_reports) {
    Publish(nullptr);
    _reports->Flush();
    _reports.reset();
  }
}

}  // namespace roomshell
