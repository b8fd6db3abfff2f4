/*
 * Takes crash reports over HTTP and keeps each one as a text file in a single directory. The
 * constructor prepares the directory and registers the upload handler, which checks the form and
 * the size, then hands the content to store(). Handlers may run at once, so store() does its work
 * under one mutex. start() binds before it launches the serving thread, and stop() ends that
 * thread.
 */
#include "tools/server/crash_service.h"

#include <httplib.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "net/logger.h"
#include "tools/server/http_serving.h"

namespace room_server {

using nimbra::client::Logger;

namespace {

// The reports the directory holds, its own temporary files left aside.
size_t CountReports(const std::filesystem::path& dir) {
  size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".txt") ++count;
  }
  return count;
}

void Answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

}  // namespace

CrashService::CrashService(std::filesystem::path dir, std::string host, uint16_t port)
    : _dir(std::move(dir)),
      _host(std::move(host)),
      _port(port),
      _server(std::make_unique<httplib::Server>()) {
  std::filesystem::create_directories(_dir);
  // Room for the form around a report of the largest size.
  _server->set_payload_max_length(kMaxReportBytes + 64 * 1024);
  BoundSlowClients(*_server);
  _server->Post("/crash", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data() || !req.has_file("report")) {
      Answer(res, 400, "a multipart form with \"report\" is expected\n");
      return;
    }
    const std::string& report = req.get_file_value("report").content;
    // The payload limit covers the whole form, so a report of 1,048,577 bytes can still arrive
    // here and is turned away by its own size.
    if (report.size() > kMaxReportBytes) {
      Answer(res, 413, "report too large\n");
      return;
    }
    try {
      const std::string name = store(report);
      if (name.empty()) {
        Logger::warn("crash: refused a report, the store is full");
        Answer(res, 507, "store full\n");
        return;
      }
      Logger::info("crash: stored " + name + " (" + std::to_string(report.size()) + " bytes)");
      Answer(res, 200, "ok " + name + "\n");
    } catch (const std::exception& e) {
      Logger::error(std::string("crash: cannot store a report: ") + e.what());
      Answer(res, 500, "cannot store\n");
    }
  });
}

CrashService::~CrashService() { stop(); }

std::string CrashService::store(const std::string& report) {
  // Counting, naming and writing stay under one lock; otherwise two posts arriving at 999 reports
  // could both pass the limit or pick the same name.
  std::lock_guard<std::mutex> lock(_storeMutex);
  if (CountReports(_dir) >= kMaxReports) return {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string name;
  // _stored begins at 0 in each new service, so a restart within the same second could repeat a
  // name; the loop moves on to the next free number, because the write below would replace an
  // existing file.
  do {
    name = std::string("report-") + stamp + "-" + std::to_string(++_stored) + ".txt";
  } while (std::filesystem::exists(_dir / name));
  common::AtomicReplace(_dir / name, std::string_view(report));
  return name;
}

void CrashService::start() {
  if (_thread) return;
  // The bind result replaces the requested port, so url() is only meaningful after start() when
  // the port was given as 0.
  _port = BindHttpServer(*_server, _host, _port);
  _thread = std::make_unique<HttpServerThread>(*_server);
  _thread->Start();
}

void CrashService::stop() {
  if (_thread) _thread->Stop();
  _thread.reset();
}

std::string CrashService::url() const {
  return "http://" + _host + ":" + std::to_string(_port) + "/crash";
}

}  // namespace room_server
