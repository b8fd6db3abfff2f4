// TcpRoomServer: the reference room server's TCP front end. One thread per
// connection reads frames with the client's own framer; it answers the
// validate handshake (session id and compression threshold from the
// options), pongs every ping and passes requests to the RoomService. A
// request without "$gi" gets no response, as the client ignores it anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/server/room_service.h"

namespace room_server {

struct TcpOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;           // 0: any free port
  int32_t firstSessionId = 1;  // granted to the first validated connection
  int32_t compression = 100;   // threshold granted by the handshake
  bool refuseValidate = false;
};

class TcpRoomServer {
 public:
  TcpRoomServer(TcpOptions options, RoomService& service);
  ~TcpRoomServer();
  TcpRoomServer(const TcpRoomServer&) = delete;
  TcpRoomServer& operator=(const TcpRoomServer&) = delete;

  // Binds and listens; throws std::runtime_error on failure.
  void listen();
  uint16_t port() const { return _port; }
  // Accepts connections until stop() (from any thread).
  void run();
  void stop();

 private:
  struct Connection;
  void _serve(const std::shared_ptr<Connection>& connection);

  TcpOptions _options;
  RoomService& _service;
  int _listen = -1;
  int _wake[2] = {-1, -1};
  uint16_t _port = 0;
  std::atomic<int32_t> _nextSession;
  std::atomic<int64_t> _nextConnection{1};
  std::mutex _lock;
  std::list<std::shared_ptr<Connection>> _connections;
  // One per connection; a thread marks itself done as it ends and the
  // accept loop joins the done ones, so a long run does not pile them up.
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> _threads;
};

}  // namespace room_server
