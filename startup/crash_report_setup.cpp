/*
 * Logs the crash reports that earlier runs left and posts the unsent ones. Awake collects the
 * unsent reports and hands them by value to UpLoad, which runs on the application host because the
 * component destroys itself at the end of Awake. UpLoad waits for each Send before it starts the
 * next, and marks a report sent only after Send has answered true.
 */
#include "startup/crash_report_setup.h"

#include <exception>
#include <memory>
#include <utility>

#include "app/game_application.h"
#include "common/atomic_file.h"
#include "crash/crash_reporter.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/web_request.h"

namespace roomshell {

namespace {

constexpr int kUploadTimeoutSeconds = 30;

// Releases the request however the task ends.
struct DisposeRequest {
  std::shared_ptr<engine::WebRequest> request;
  // Also runs when the task is dropped while it waits, since destroying a suspended coroutine
  // destroys its locals.
  ~DisposeRequest() {
    if (request) request->Dispose();
  }
};

}  // namespace

void CrashReportSetup::Awake() {
  crash::CrashReporter::SetCountedLevel(engine::LogLevel::Error);
  crash::CrashReporter::SetDevice(_settings.device_name);

  std::vector<crash::CrashReportStore::Report> unsent;
  if (crash::CrashReporter::Installed()) {
    const crash::CrashReportStore store(crash::CrashReporter::ReportDir());
    for (crash::CrashReportStore::Report& report : store.Reports()) {
      // MarkSeen comes last, so a report whose Symbolize throws is not marked seen. The try sits
      // inside the loop: one bad report neither stops the others nor is kept out of `unsent`.
      try {
        if (!report.seen) {
          store.Symbolize(report);
          engine::Log::Warning("previous run crashed: " + report.file.string());
          store.MarkSeen(report);
        }
      } catch (const std::exception& e) {
        engine::Log::Warning("[CrashReport] " + report.file.filename().string() + ": " + e.what());
      }
      if (!report.sent) unsent.push_back(report);
    }
  }
  if (_settings.service_url && !unsent.empty()) {
    GameApplication* host = GameApplication::Instance();
    if (host == nullptr || host->IsDestroyed()) {
      engine::Log::Warning("[CrashReport] no application host to send the reports on");
    } else {
      host->StartCoroutine(UpLoad(*_settings.service_url, std::move(unsent)));
    }
  }
  engine::GameObject::Destroy(this);
}

engine::Task CrashReportSetup::UpLoad(std::string url,
                                      std::vector<crash::CrashReportStore::Report> reports) {
  for (crash::CrashReportStore::Report& report : reports) {
    const std::string name = report.file.filename().string();
    std::string text;
    try {
      text = common::ReadFile(report.file);
    } catch (const std::exception& e) {
      engine::Log::Warning("[CrashReport] " + name + " not sent: " + e.what());
      continue;
    }
    // Stays false unless Send answers true. The lambda may hold a reference because this frame
    // stays alive while it waits for Send.
    bool accepted = false;
    co_yield Send(url, name, std::move(text), [&accepted](bool ok) { accepted = ok; });
    if (!accepted) continue;
    try {
      crash::CrashReportStore(report.file.parent_path()).MarkSent(report);
      engine::Log::Info("[CrashReport] sent " + name);
    } catch (const std::exception& e) {
      // The service already has the report here, but without the mark a later start may post it
      // again.
      engine::Log::Warning("[CrashReport] " + name + " sent but not marked: " + e.what());
    }
  }
}

engine::Task CrashReportSetup::Send(std::string url, std::string name, std::string text,
                                    std::function<void(bool accepted)> done) {
  // Declared outside the try, so the request is still held across the wait below.
  DisposeRequest guard;
  try {
    engine::WebForm form;
    form.AddField("name", name);
    form.AddBinaryData("report", common::Bytes(text.begin(), text.end()), name, "text/plain");
    guard.request = engine::WebRequest::Post(url, std::move(form));
    guard.request->timeout = kUploadTimeoutSeconds;
  } catch (const std::exception& e) {
    engine::Log::Warning("[CrashReport] " + name + " not sent: " + e.what());
    done(false);
    co_return;
  }
  co_yield guard.request;
  const bool accepted = guard.request->result() == engine::WebRequest::Result::Success;
  if (!accepted)
    engine::Log::Warning("[CrashReport] sending " + name + " failed: " + guard.request->error());
  done(accepted);
}

}  // namespace roomshell
