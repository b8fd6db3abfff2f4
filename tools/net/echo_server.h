// EchoServer: the raw anchor beside the load figures. A TCP server on the
// same kind of event loops as the room server (connections dealt to one
// io_context per thread, accepted on the thread that runs it) that writes
// back whatever a connection sends, with no framing and no decoding: what
// this machine's loopback and system calls give before any protocol work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace load_tool {

class EchoServer {
 public:
  // `threads` 0: one loop per core.
  EchoServer(std::string host, uint16_t port, int threads);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // Binds and listens; throws std::runtime_error on failure.
  void listen();
  uint16_t port() const;
  // Serves until stop() (from any thread).
  void run();
  void stop();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace load_tool
