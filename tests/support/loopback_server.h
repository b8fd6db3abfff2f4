// An HTTP or HTTPS server on 127.0.0.1 for tests and benchmarks: routes are
// added to server() before Start(); the destructor stops and joins it.
// Build with the compile definitions of the system's cpp-httplib library.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace engine_test {

template <class ServerType = httplib::Server>
class LoopbackServer {
 public:
  template <class... Args>
  explicit LoopbackServer(Args&&... args)
      : server_(std::make_unique<ServerType>(std::forward<Args>(args)...)) {}
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  ServerType& server() { return *server_; }

  void Start() {
    if (!server_->is_valid()) throw std::runtime_error("server setup failed");
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and Stop() would hang.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<ServerType> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace engine_test
