// CrashService: the reference crash report service, an HTTP server beside
// the room server that keeps the reports clients post as files of one
// directory:
//
//   POST /crash   multipart/form-data with the file field "report" (the
//                 client's "name" field is read for the log only): stores
//                 the report under a name the service makes, "report-<UTC
//                 time>-<n>.txt" (200 "ok <name>"; 400 without a report, 413
//                 for one above kMaxReportBytes, 507 once kMaxReports are
//                 kept)
//
// A client never chooses a file name, so nothing it sends can reach outside
// the directory or replace a stored report. Files are written through
// common::AtomicReplace.
//
// Serves on a thread of its own from start() to stop() (or destruction).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
}

namespace room_server {

class HttpServerThread;

class CrashService {
 public:
  static constexpr size_t kMaxReportBytes = 1u << 20;
  static constexpr size_t kMaxReports = 1000;

  // Creates `dir` if missing.
  CrashService(std::filesystem::path dir, std::string host, uint16_t port = 0);
  ~CrashService();
  CrashService(const CrashService&) = delete;
  CrashService& operator=(const CrashService&) = delete;

  // Binds and serves; returns once connections are accepted. Throws
  // std::runtime_error when it cannot bind.
  void start();
  void stop();
  // The URL clients post to.
  std::string url() const;

 private:
  std::string store(const std::string& report);

  std::filesystem::path _dir;
  std::string _host;
  uint16_t _port;
  std::unique_ptr<httplib::Server> _server;
  std::unique_ptr<HttpServerThread> _thread;
  std::mutex _storeMutex;  // names and the count, one report at a time
  uint64_t _stored = 0;
};

}  // namespace room_server
