#include "tools/server/tcp_room_server.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>  // Boost 1.74's Asio uses std::exchange without it under C++20

#include <boost/asio.hpp>

#include "common/mutex.h"
#include "net/io_handler.h"
#include "net/logger.h"
#include "net/packet.h"
#include "net/system_controller.h"

namespace room_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using nimbra::client::IOHandler;
using nimbra::client::IPacketHandler;
using nimbra::client::ITObject;
using nimbra::client::Logger;
using nimbra::client::Packet;
using nimbra::client::SystemController;
using nimbra::client::TObject;

namespace {

// Reads one connection's waiting bytes into its loop's buffer; more reads
// than this in a row and the connection lets the others of its loop go
// first.
constexpr int kReadsPerTurn = 4;
constexpr size_t kReadBufferBytes = 64 * 1024;

// Before its login a connection has only tiny packets to send (the
// handshake, pings, the login request): a frame may inflate to 1 MiB and
// build 1 MiB of values beyond 4 times its length, and one that inflates
// further ends the connection, as one over the budget does. A stranger's
// compressed bomb then costs a millisecond rather than the tens of
// megabytes of inflation and decoding a logged-in player's frame may take,
// and repeating it costs a new connection each time.
constexpr nimbra::client::DecodeLimits kBeforeLogin{size_t{1} << 20, size_t{1} << 20, true};

// Descriptors an accept leaves free for the rest of the process: the
// services beside the room server write files and take connections of
// their own, and the sanitizers' run-time checks open a pipe to read
// memory safely. A process whose players take the last descriptor can open
// nothing else: its stores fail, and a checked build reports valid objects
// as broken ones.
constexpr int kSpareDescriptors = 4;

// 0 when the process has more than kSpareDescriptors descriptors free,
// found by taking that many and one more and giving them back; otherwise
// the error that refused one. The descriptors taken are event counters:
// one descriptor each, closed on exec from the start, no file system
// needed, and made by a call the thread checker follows (a descriptor
// duplicated by fcntl is one it does not see being made, so it takes the
// close of a reused number for a race with the number's last owner).
int NoRoomForAnother() {
  std::array<int, kSpareDescriptors + 1> taken;
  int error = 0;
  size_t count = 0;
  for (; count < taken.size(); ++count) {
    taken[count] = ::eventfd(0, EFD_CLOEXEC);
    if (taken[count] < 0) {
      error = errno;
      break;
    }
  }
  for (size_t i = 0; i < count; ++i) ::close(taken[i]);
  return error;
}

}  // namespace

// One event loop: an io_context run by one thread, and the connections it
// serves (touched by that thread only, or by run() once the thread is gone).
struct TcpRoomServer::Loop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  std::array<uint8_t, kReadBufferBytes> buffer;  // the reads of whichever connection is served
};

// What the connections' unfinished frames hold, together and each.
struct TcpRoomServer::PendingFrames {
  common::Mutex lock;
  size_t total ROOMSHELL_GUARDED_BY(lock) = 0;
  std::unordered_map<Connection*, std::pair<size_t, std::weak_ptr<Connection>>> holders
      ROOMSHELL_GUARDED_BY(lock);
};

struct TcpRoomServer::Acceptor {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  asio::steady_timer retry{context};
  // The connections accepted and not logged in yet, oldest first (with
  // some that have logged in or closed since, dropped as they come to the
  // front): at the descriptor limit the oldest makes room.
  std::deque<std::weak_ptr<Connection>> strangers;
};

struct TcpRoomServer::Connection : IPacketHandler, std::enable_shared_from_this<Connection> {
  using Frame = RoomEvent::Frame;

  Connection(TcpRoomServer& owner, Loop& home, tcp::socket peer, std::string memberId)
      : server(owner),
        loop(home),
        socket(std::move(peer)),
        descriptor(socket.native_handle()),
        id(std::move(memberId)),
        reader(nullptr, this),
        loginTimer(home.context) {
    reader.setMaxFrameBytes(owner._options.maxFrameBytes);
    reader.setDecodeLimits(kBeforeLogin);
  }

  // Loop thread, from here on.
  void start() {
    loop.connections.emplace(this, shared_from_this());
    loginTimer.expires_after(server._options.loginTime);
    loginTimer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->loginTimeUp();
    });
    onReadable();
  }

  // Loop thread: closed to free its descriptor for the next connection
  // waiting to be accepted, unless it has logged in meanwhile.
  void makeRoom() {
    if (closed || loggedIn) return;
    Logger::warn("closing " + id +
                 ": out of descriptors, and the oldest connection that has not logged in");
    close();
  }

  void loginTimeUp() {
    if (closed || loggedIn) return;
    Logger::warn("closing " + id + ": no login within " +
                 std::to_string(server._options.loginTime.count()) + " ms");
    close();
  }

  // Any thread. Answers are always queued (reading stops instead while the
  // queue is long); an event that would overflow the queue drops the member.
  void enqueue(Frame frame, bool event) {
    bool post = false;
    size_t overflowing = 0;
    // From another loop, with nothing waiting, the frame goes straight to
    // the socket as far as it takes it without waiting: handing every event
    // to the member's own loop would cost a thread wake-up each, which on a
    // busy machine is what the delivery time is made of.
    const bool foreign = !loop.context.get_executor().running_in_this_thread();
    {
      common::MutexLock lock(queueLock);
      if (closing) return;
      if (foreign && !writeScheduled) {
        const ssize_t sent =
            ::send(descriptor, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(frame->size())) return;
        // A failed send leaves the frame to the loop, whose write then
        // reports the broken connection.
        if (sent > 0)
          frame = std::make_shared<const common::Bytes>(frame->begin() + sent, frame->end());
      }
      if (event && EventOverflowsQueue(queued, frame->size(), server._options.queueBytes)) {
        closing = true;
        overflowing = queued + frame->size();
      } else {
        queued += frame->size();
        queue.push_back(std::move(frame));
        post = !writeScheduled;
        writeScheduled = true;
      }
    }
    if (overflowing > 0) {
      asio::post(loop.context,
                 [self = shared_from_this(), overflowing] { self->drop(overflowing); });
    } else if (post) {
      // Also from its own loop: the write then starts once the whole read
      // has been handled, so its answers share one system call.
      asio::post(loop.context, [self = shared_from_this()] { self->write(); });
    }
  }

  void send(const Packet& packet) {
    enqueue(std::make_shared<const common::Bytes>(
                IOHandler::encodeFrame(packet, server._options.compression)),
            false);
  }

  void onReadable() {
    if (closed) return;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      error_code ec;
      const size_t n = socket.read_some(asio::buffer(loop.buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        socket.async_wait(tcp::socket::wait_read,
                          [self = shared_from_this()](const error_code& waited) {
                            if (waited) {
                              self->close();
                              return;
                            }
                            self->onReadable();
                          });
        return;
      }
      if (ec) {
        close();
        return;
      }
      if (!consume(std::span<const uint8_t>(loop.buffer.data(), n))) return;
      server._holdPending(*this, reader.pendingBytes());
      if (queueTooLong()) {
        readPaused = true;  // resumed by the write that shortens the queue
        return;
      }
    }
    asio::post(loop.context, [self = shared_from_this()] { self->onReadable(); });
  }

  // False when the bytes ended the connection (a frame over the limit
  // among them: the framer refuses it on its length alone).
  bool consume(std::span<const uint8_t> chunk) {
    try {
      reader.onDataRead(chunk);
    } catch (const std::exception& e) {
      Logger::error("closing " + id + ": " + e.what());
      close();
      return false;
    }
    return !closed;
  }

  bool queueTooLong() {
    common::MutexLock lock(queueLock);
    return queued > server._options.queueBytes;
  }

  void write() {
    if (closed) return;
    {
      common::MutexLock lock(queueLock);
      if (queue.empty()) {
        writeScheduled = false;
        return;
      }
      inFlight.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
      queue.clear();
    }
    buffers.clear();
    for (const Frame& frame : inFlight) buffers.push_back(asio::buffer(*frame));
    asio::async_write(socket, buffers,
                      [self = shared_from_this()](const error_code& ec, size_t written) {
                        self->written(ec, written);
                      });
  }

  void written(const error_code& ec, size_t bytes) {
    if (ec) {
      close();
      return;
    }
    inFlight.clear();
    size_t left = 0;
    {
      common::MutexLock lock(queueLock);
      queued -= bytes;
      left = queued;
    }
    if (readPaused && left <= server._options.queueBytes / 2) {
      readPaused = false;
      asio::post(loop.context, [self = shared_from_this()] { self->onReadable(); });
    }
    write();
  }

  void drop(size_t waiting) {
    Logger::warn("dropping " + id + ": " + std::to_string(waiting) +
                 " bytes waiting to be sent, over the limit of " +
                 std::to_string(server._options.queueBytes) + "; it stopped reading");
    close();
  }

  // Loop thread (or run() once the loops have stopped).
  void close() {
    if (closed) return;
    closed = true;
    stranger = false;
    {
      common::MutexLock lock(queueLock);
      closing = true;
      queue.clear();
    }
    error_code ignored;
    loginTimer.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    server._holdPending(*this, 0);
    server._service.removeMember(id);
    loop.connections.erase(this);
  }

  void handlePacket(Packet& packet) override {
    switch (packet.actionID) {
      case SystemController::ACTION_PINGPONG: {
        Packet pong;
        pong.actionID = SystemController::ACTION_PINGPONG;
        send(pong);
        return;
      }
      case SystemController::ACTION_VALIDATE: {
        auto answer = std::make_shared<TObject>();
        answer->putInt(SystemController::REQUEST_RESULT, server._options.refuseValidate ? 1 : 0);
        answer->putInt(SystemController::CONNECT_TOKE, server._nextSession++);
        answer->putInt(SystemController::CONNECT_PROT_COMPRESSION, server._options.compression);
        Packet reply;
        reply.actionID = SystemController::ACTION_VALIDATE;
        reply.parameters = answer;
        send(reply);
        return;
      }
      case SystemController::ACTION_REQUST_CMD:
        break;
      default:
        Logger::warn("unexpected action " + std::to_string(packet.actionID) + " from " + id);
        return;
    }
    if (!packet.parameters) return;
    const ITObject& request = *packet.parameters;
    const std::string command = request.getString(SystemController::REQUEST_CMD).value_or("");
    const bool wantsReply = request.getInt(SystemController::REQUEST_GID) > 0;
    Reply reply =
        server._service.handle(member, command, request.getTObject(SystemController::REQUEST_PARM));
    if (command == "login" && reply.result == kOk && !loggedIn) {
      loggedIn = true;
      stranger = false;
      reader.setDecodeLimits({});
    }
    if (!wantsReply) return;
    auto response = std::make_shared<TObject>();
    response->putInt(SystemController::REQUEST_RESULT, reply.result);
    response->putInt(SystemController::REQUEST_GID, request.getInt(SystemController::REQUEST_GID));
    if (reply.params) response->putTObject(SystemController::REQUEST_PARM, reply.params);
    Packet out;
    out.actionID = SystemController::ACTION_REQUST_CMD;
    out.parameters = response;
    send(out);
  }

  TcpRoomServer& server;
  Loop& loop;
  tcp::socket socket;
  // Written to from other loops only under queueLock, and only while
  // `closing` is false: close() sets it under the lock before the socket
  // is closed.
  const int descriptor;
  const std::string id;
  RoomService::MemberRef member;  // set before the connection starts
  IOHandler reader;
  // Loop thread only.
  asio::steady_timer loginTimer;
  bool loggedIn = false;
  // Neither logged in nor closed: read by the accepting thread.
  std::atomic<bool> stranger{true};
  // Chosen to be closed for its unfinished frame; what it holds from then on
  // is not counted again. Set under the pending frames' lock.
  bool evicted = false;
  bool closed = false;
  bool readPaused = false;
  std::vector<Frame> inFlight;
  std::vector<asio::const_buffer> buffers;
  // Shared with the threads that queue events.
  common::Mutex queueLock;
  std::deque<Frame> queue ROOMSHELL_GUARDED_BY(queueLock);
  size_t queued ROOMSHELL_GUARDED_BY(queueLock) = 0;            // bytes in the queue and in flight
  bool writeScheduled ROOMSHELL_GUARDED_BY(queueLock) = false;  // a write is posted or in flight
  bool closing ROOMSHELL_GUARDED_BY(queueLock) = false;         // nothing more is queued
};

TcpRoomServer::TcpRoomServer(TcpOptions options, RoomService& service)
    : _options(std::move(options)),
      _service(service),
      _acceptor(std::make_unique<Acceptor>()),
      _pending(std::make_unique<PendingFrames>()),
      _nextSession(_options.firstSessionId) {}

TcpRoomServer::~TcpRoomServer() { stop(); }

void TcpRoomServer::listen() {
  error_code ec;
  const asio::ip::address_v4 address = asio::ip::make_address_v4(_options.host, ec);
  if (ec) throw std::runtime_error("not an IPv4 address: " + _options.host);
  const tcp::endpoint endpoint(address, _options.port);
  tcp::acceptor& acceptor = _acceptor->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen: " + ec.message());
  _port = acceptor.local_endpoint().port();
}

void TcpRoomServer::stop() { _acceptor->context.stop(); }

TcpRoomServer::Loop& TcpRoomServer::_nextLoop() {
  Loop& loop = *_loops[_nextLoopIndex];
  _nextLoopIndex = (_nextLoopIndex + 1) % _loops.size();
  return loop;
}

void TcpRoomServer::_accept() {
  // A connection is taken once one waits, and only while the process has
  // descriptors to spare; short of them, the limit is handled as an accept
  // that failed (a stranger makes room for the one waiting, or accepting
  // stops). Checking before anyone waits would close the newest stranger,
  // a player still logging in, for nobody.
  _acceptor->acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (ec == asio::error::operation_aborted || _stopping) return;
    if (ec) {
      _acceptFailed(ec);
      return;
    }
    if (const int error = NoRoomForAnother()) {
      _acceptFailed(error_code(error, boost::system::system_category()));
      return;
    }
    _acceptWaiting();
  });
}

void TcpRoomServer::_acceptWaiting() {
  Loop& loop = _nextLoop();
  _acceptPending = true;
  _acceptor->acceptor.async_accept(
      loop.context, [this, &loop](const error_code& ec, tcp::socket socket) {
        _acceptPending = false;
        if (ec == asio::error::operation_aborted || _stopping) return;
        if (ec) {
          _acceptFailed(ec);
          return;
        }
        if (_outOfDescriptors) {
          _outOfDescriptors = false;
          Logger::info("accepting connections again");
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        auto connection = std::make_shared<Connection>(*this, loop, std::move(socket),
                                                       "tcp:" + std::to_string(_nextConnection++));
        std::weak_ptr<Connection> weak = connection;
        const int32_t threshold = _options.compression;
        connection->member =
            _service.addMember(connection->id, [weak, threshold](const RoomEvent& event) {
              if (std::shared_ptr<Connection> target = weak.lock())
                target->enqueue(event.frame(threshold), true);
            });
        std::deque<std::weak_ptr<Connection>>& strangers = _acceptor->strangers;
        while (!strangers.empty()) {
          const std::shared_ptr<Connection> front = strangers.front().lock();
          if (front && front->stranger) break;
          strangers.pop_front();
        }
        strangers.push_back(connection);
        asio::post(loop.context, [connection] { connection->start(); });
        _accept();
      });
}

void TcpRoomServer::_acceptFailed(const error_code& ec) {
  // Out of descriptors (all but the spare ones), most likely: the
  // connection waits in the backlog until one closes. Said once, not at
  // every try.
  const bool descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
  if (descriptors && _closeOldestStranger()) {
    // Its descriptor is free once its loop has closed it.
    _acceptor->retry.expires_after(std::chrono::milliseconds(2));
    _acceptor->retry.async_wait([this](const error_code& waited) {
      if (!waited) _accept();
    });
    return;
  }
  if (!descriptors) {
    Logger::warn("accept failed: " + ec.message());
  } else if (!_outOfDescriptors) {
    _outOfDescriptors = true;
    Logger::warn("accept failed: " + ec.message() +
                 "; not accepting until a connection closes (trying every 100 ms)");
  }
  _acceptor->retry.expires_after(std::chrono::milliseconds(100));
  _acceptor->retry.async_wait([this](const error_code& waited) {
    if (!waited) _accept();
  });
}

bool TcpRoomServer::_closeOldestStranger() {
  std::deque<std::weak_ptr<Connection>>& strangers = _acceptor->strangers;
  while (!strangers.empty()) {
    const std::shared_ptr<Connection> oldest = strangers.front().lock();
    strangers.pop_front();
    if (!oldest || !oldest->stranger.exchange(false)) continue;
    asio::post(oldest->loop.context, [oldest] { oldest->makeRoom(); });
    return true;
  }
  return false;
}

void TcpRoomServer::_holdPending(Connection& connection, size_t bytes) {
  std::vector<std::pair<std::shared_ptr<Connection>, size_t>> closing;
  size_t total = 0;
  {
    common::MutexLock lock(_pending->lock);
    auto& holders = _pending->holders;
    if (connection.evicted) return;
    auto it = holders.find(&connection);
    const size_t before = it == holders.end() ? 0 : it->second.first;
    if (bytes == before) return;
    _pending->total = _pending->total - before + bytes;
    if (bytes == 0) {
      holders.erase(it);
    } else if (it == holders.end()) {
      holders.emplace(&connection, std::make_pair(bytes, connection.weak_from_this()));
    } else {
      it->second.first = bytes;
    }
    total = _pending->total;
    while (_pending->total > _options.pendingBytes && !holders.empty()) {
      auto largest = std::max_element(
          holders.begin(), holders.end(),
          [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      _pending->total -= largest->second.first;
      largest->first->evicted = true;
      if (std::shared_ptr<Connection> victim = largest->second.second.lock())
        closing.emplace_back(std::move(victim), largest->second.first);
      holders.erase(largest);
    }
  }
  for (auto& [holder, held] : closing) {
    Logger::warn("closing " + holder->id + ": its unfinished frame holds " + std::to_string(held) +
                 " bytes, the most while all connections together hold " + std::to_string(total) +
                 ", over the limit of " + std::to_string(_options.pendingBytes));
    // clang 14 does not let a lambda capture a structured binding.
    std::shared_ptr<Connection> victim = holder;
    asio::post(victim->loop.context, [victim] { victim->close(); });
  }
}

void TcpRoomServer::run() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t count = _options.threads > 0 ? static_cast<size_t>(_options.threads) : cores;
  for (size_t i = 0; i < count; ++i) _loops.push_back(std::make_unique<Loop>());
  for (auto& loop : _loops) {
    Loop* l = loop.get();
    l->thread = std::thread([l] { l->context.run(); });
  }
  _accept();
  _acceptor->context.run();

  // Stopped: no more connections. The accept still waiting holds a socket
  // made for one of the loops, so it must end before they do.
  _stopping = true;
  error_code ignored;
  _acceptor->acceptor.close(ignored);
  _acceptor->retry.cancel();
  while (_acceptPending) {
    _acceptor->context.restart();
    _acceptor->context.poll();
  }
  // The loops stop where they are, and then their connections are closed
  // from here, leaving their rooms.
  for (auto& loop : _loops) loop->context.stop();
  for (auto& loop : _loops) loop->thread.join();
  for (auto& loop : _loops) {
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [raw, connection] : loop->connections) open.push_back(connection);
    for (const auto& connection : open) connection->close();
  }
  // The loops' io_contexts go last: they destroy the handlers still queued
  // for their own connections.
  _loops.clear();
}

}  // namespace room_server
