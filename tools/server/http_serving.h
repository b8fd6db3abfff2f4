// Helpers the reference server's HTTP services share: binding a cpp-httplib
// server to a host and port (0 takes any free port) and serving it on a
// thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace room_server {

// What slow or idle clients may hold of a service: a peer that sends
// nothing for kPeerSilence in the middle of a request (its head or its
// body), or takes nothing of an answer for as long, is dropped; an idle
// kept-alive connection goes after 2 s and after 20 requests; and the
// workers (one per open connection) are many more than the cores, so a
// handful of slow clients cannot take every one.
inline constexpr std::chrono::seconds kPeerSilence{5};
inline constexpr size_t kServiceWorkers = 64;

inline void BoundSlowClients(httplib::Server& server) {
  server.set_read_timeout(kPeerSilence);
  server.set_write_timeout(kPeerSilence);
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(20);
  server.new_task_queue = [] { return new httplib::ThreadPool(kServiceWorkers); };
}

// Binds `server`; returns the port bound. Throws std::runtime_error.
inline uint16_t BindHttpServer(httplib::Server& server, const std::string& host, uint16_t port) {
  if (port == 0) {
    const int bound = server.bind_to_any_port(host);
    if (bound < 0) throw std::runtime_error("cannot listen on " + host);
    return static_cast<uint16_t>(bound);
  }
  if (!server.bind_to_port(host, port))
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  return port;
}

// Serves a bound server from Start() until Stop() (or destruction).
class HttpServerThread {
 public:
  explicit HttpServerThread(httplib::Server& server) : server_(server) {}
  ~HttpServerThread() { Stop(); }
  HttpServerThread(const HttpServerThread&) = delete;
  HttpServerThread& operator=(const HttpServerThread&) = delete;

  // Returns once connections are accepted; no effect when serving.
  void Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the accept loop runs would be lost, and the join hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server& server_;
  std::thread thread_;
};

}  // namespace room_server
