/*
 * Echoes bytes over TCP: the thread in run() accepts connections and deals them in turn to loops
 * that each have an io_context and a thread, where a session alternates one read and one write
 * until an error. listen() has to come before port() and run(). run() blocks until stop() and then
 * does all the winding down itself.
 */
#include "tools/net/echo_server.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>
#include <utility>  // Boost 1.74's Asio uses std::exchange without it under C++20
#include <vector>

#include <boost/asio.hpp>

namespace load_tool {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Lives through its handlers: each lambda holds a shared_ptr, so once an error breaks the chain
// the last reference goes and the socket closes. One buffer is enough because the next read waits
// for the write to finish.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : _socket(std::move(socket)) {}

  void read() {
    _socket.async_read_some(asio::buffer(_buffer),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              if (!ec) self->write(n);
                            });
  }

 private:
  void write(size_t n) {
    asio::async_write(_socket, asio::buffer(_buffer.data(), n),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (!ec) self->read();
                      });
  }

  tcp::socket _socket;
  std::array<uint8_t, 4096> _buffer;
};

struct Loop {
  asio::io_context context{1};
  // Without the guard run() would return at once, as a loop starts with no connection and so no
  // work.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread;
};

}  // namespace

struct EchoServer::State {
  std::string host;
  uint16_t port;
  int threads;
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next = 0;
  bool pending = false;  // an accept waits, holding a socket of one of the loops
  bool stopping = false;

  void accept() {
    Loop& loop = *loops[next];
    next = (next + 1) % loops.size();
    pending = true;
    // The new socket is created on the chosen loop's context, not the acceptor's. With 3 loops,
    // connections go to 0, 1, 2, 0 and so on.
    acceptor.async_accept(loop.context, [this, &loop](const error_code& ec, tcp::socket socket) {
      pending = false;
      if (ec == asio::error::operation_aborted || stopping) return;
      if (!ec) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<Session>(std::move(socket));
        // Posted so that the first read already runs on the loop's own thread; a session is then
        // touched by one thread and needs no lock.
        asio::post(loop.context, [session] { session->read(); });
      }
      accept();
    });
  }
};

EchoServer::EchoServer(std::string host, uint16_t port, int threads)
    : _state(std::make_unique<State>()) {
  _state->host = std::move(host);
  _state->port = port;
  _state->threads = threads;
}

EchoServer::~EchoServer() { stop(); }

void EchoServer::listen() {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(_state->host, ec);
  if (ec) throw std::runtime_error("not an IP address: " + _state->host);
  const tcp::endpoint endpoint(address, _state->port);
  tcp::acceptor& acceptor = _state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen: " + ec.message());
}

uint16_t EchoServer::port() const { return _state->acceptor.local_endpoint().port(); }

void EchoServer::stop() { _state->context.stop(); }

void EchoServer::run() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t count = _state->threads > 0 ? static_cast<size_t>(_state->threads) : cores;
  for (size_t i = 0; i < count; ++i) _state->loops.push_back(std::make_unique<Loop>());
  for (auto& loop : _state->loops) {
    Loop* l = loop.get();
    l->thread = std::thread([l] { l->context.run(); });
  }
  _state->accept();
  _state->context.run();
  _state->stopping = true;
  error_code ignored;
  _state->acceptor.close(ignored);
  // close() only queues the aborted accept's handler, and a stopped context runs nothing until
  // restart(). Polling goes on until that handler has cleared pending.
  while (_state->pending) {  // the loops outlive the socket it holds
    _state->context.restart();
    _state->context.poll();
  }
  for (auto& loop : _state->loops) loop->context.stop();
  for (auto& loop : _state->loops) loop->thread.join();
  _state->loops.clear();
}

}  // namespace load_tool
