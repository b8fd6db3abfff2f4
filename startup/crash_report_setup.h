// CrashReportSetup: the crash-reporting SDK's setup component on the
// start-up scene object. On awake it configures the reporter that main
// installed early (crash/crash_reporter.h; without one, as in a scene built
// by a test, it only removes itself): error-level log lines counted, the
// device's name, no log callback of its own (the ring is fed by the engine
// log's tap). Then it
// deals with what earlier runs left in the crash folder
// (crash/crash_report_store.h): each report not yet seen has its frames
// named and is logged once as "previous run crashed: <report path>"; where
// the device names a crash service, every report not yet sent is posted
// there, one after the other, as a multipart form ("name": the report's
// file name, "report": the file, text/plain) by a stepped task on the
// application host, and marked sent when the service accepts it (a failed
// post is tried again at the next start). Finally it removes itself.
//
// Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crash/crash_report_store.h"
#include "engine/component.h"
#include "engine/task.h"

namespace roomshell {

struct CrashReportSettings {
  std::string device_name;                 // the device profile's name
  std::optional<std::string> service_url;  // none: reports stay on the device
};

class CrashReportSetup : public engine::Component {
 public:
  explicit CrashReportSetup(CrashReportSettings settings) : _settings(std::move(settings)) {}
  void Awake() override;

  static engine::Task UpLoad(std::string url, std::vector<crash::CrashReportStore::Report> reports);
  // Posts one report, `text` under the file name `name`, to the crash
  // service at `url` the way UpLoad does, and tells `done` whether the
  // service accepted it (a failure is logged).
  static engine::Task Send(std::string url, std::string name, std::string text,
                           std::function<void(bool accepted)> done);

 private:
  CrashReportSettings _settings;
};

}  // namespace roomshell
