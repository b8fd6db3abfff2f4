// VoiceService: the reference voice message service, an HTTP server beside
// the room server. It keeps messages as files of one directory, exactly as
// uploaded (the client's raw DEFLATE bodies):
//
//   POST /upload         multipart/form-data with the text field "name" and
//                        the file field "post": stores post's bytes under
//                        that name (200 "ok"; 400 for a missing field or a
//                        name it refuses)
//   GET  /voice/<name>   the stored bytes (404 when there are none)
//
// so the client's upload URL is uploadUrl() and its download prefix
// downloadPrefix(). A name is 1 to 200 bytes without "/", "\", control
// characters or a leading ".", and does not end in ".tmp" (the service's
// own temporary files); anything else is refused, so a name never reaches
// outside the directory. Bodies above kMaxBodyBytes are refused. A later
// upload under the same name replaces the earlier one atomically.
//
// Serves on a thread of its own from start() to stop() (or destruction).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/mutex.h"

namespace httplib {
class Server;
}

namespace room_server {

class VoiceService {
 public:
  static constexpr size_t kMaxBodyBytes = 8u << 20;
  static constexpr size_t kMaxNameBytes = 200;

  // Creates `dir` if missing.
  VoiceService(std::filesystem::path dir, std::string host, uint16_t port);
  ~VoiceService();
  VoiceService(const VoiceService&) = delete;
  VoiceService& operator=(const VoiceService&) = delete;

  static bool IsValidName(std::string_view name);

  // Binds; throws std::runtime_error on failure. start() binds if needed.
  void listen();
  uint16_t port() const { return _port; }
  std::string uploadUrl() const;
  std::string downloadPrefix() const;
  // Serves on the service's thread; returns once connections are accepted.
  void start();
  // Stops serving and joins the thread; no effect when not started.
  void stop();

 private:
  std::string baseUrl() const;

  std::filesystem::path _dir;
  std::string _host;
  uint16_t _port;
  std::unique_ptr<httplib::Server> _server;
  common::Mutex _writeMutex;  // one temporary file per name at a time
  std::thread _thread;
  bool _bound = false;
};

}  // namespace room_server
