// HttpRoomServer: the reference room server's HTTP front end. Every POST
// names its command in the last segment of its path; the body is the
// zlib-compressed binary document {"$s": session, "$v": version, "$p":
// parameters} and the answer the compressed document {"$r", "$p"}. A
// member is its session text, so a script logs in, takes the "session" the
// login answer gives and sends it with the later requests. There are no
// events over HTTP.
//
// A request body longer than `maxBodyBytes` is answered 413 without being
// kept, and one whose document builds more than its decode budget 400; a
// peer that sends nothing for 5 s in the middle of a request is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/server/room_service.h"

namespace httplib {
class Server;
}

namespace room_server {

class HttpRoomServer {
 public:
  HttpRoomServer(std::string host, uint16_t port, RoomService& service, size_t maxBodyBytes);
  ~HttpRoomServer();
  HttpRoomServer(const HttpRoomServer&) = delete;
  HttpRoomServer& operator=(const HttpRoomServer&) = delete;

  // Binds; throws std::runtime_error on failure.
  void listen();
  uint16_t port() const { return _port; }
  // Serves until stop() (from any thread).
  void run();
  void stop();

 private:
  std::string _host;
  uint16_t _port;
  RoomService& _service;
  std::unique_ptr<httplib::Server> _server;
  std::atomic<int64_t> _nextSession{1};
};

}  // namespace room_server
