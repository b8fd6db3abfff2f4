// ErrorReporting: the uncaught Lua errors and the hangs of a run, as the
// crash folder's error and hang reports (crash/error_reports.h), sent to the
// crash service while the game runs and at the next start.
//
// A scene component of the start-up scene object, beside the crash
// reporter's setup. On awake it continues the reports of the folder that
// main's crash reporter writes to (without one, as in a scene a test builds
// without main, it does nothing) and subscribes to lua::ScriptErrorSink:
// every uncaught Lua error becomes an occurrence of its signature's "error"
// report; one the script budget ended becomes a "hang" report, with the
// Lua stack and the main thread's frames where the budget stopped it; one
// that quitting ended is no fault of the script and is left out. Every frame
// it writes what is behind (at most once a second a report) and, where the
// device names a crash service, posts each report that is due (at most once
// a minute a report, CrashReportSetup::Send); reports earlier runs left
// unsent are due at once. Time is the engine's real time, so the manual
// clock runs the rules in tests.
//
// Reports() hands the reports to whoever records from another thread (the
// frame watch of main); they take their own lock.
//
// Main thread only, apart from Reports() and what it returns.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crash/error_reports.h"
#include "engine/component.h"
#include "lua/script_error_sink.h"

namespace roomshell {

class ErrorReporting : public engine::Component {
 public:
  explicit ErrorReporting(std::optional<std::string> service_url)
      : _service_url(std::move(service_url)) {}

  void Awake() override;
  void Update() override;
  void OnDestroy() override;

  // The reports of the running scene; null while there are none.
  static std::shared_ptr<crash::ErrorReports> Reports();
  // The rate clock's time of the frame that runs now (any thread).
  static double FrameTime();

 private:
  void OnError(const lua::ScriptError& error);

  std::optional<std::string> _service_url;
  std::shared_ptr<crash::ErrorReports> _reports;
  lua::ScriptErrorSink::Subscription _subscription;
};

}  // namespace roomshell
