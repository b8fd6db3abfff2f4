// TcpRoomServer: the reference room server's TCP front end, on Boost.Asio.
// It answers the validate handshake (session id and compression threshold
// from the options), pongs every ping and passes requests to the
// RoomService. A request without "$gi" gets no response, as the client
// ignores it anyway.
//
// Threads: run() accepts on the calling thread, so accepting never waits
// for anything else; the connections are dealt round-robin to `threads`
// event loops, each one io_context on one thread, and a connection's reads,
// writes and requests all run on its loop. Nothing waits for a peer: every
// frame a connection is to send (answers, pongs and the events other
// members cause, each event encoded once for the whole room) joins its
// outbound queue, and its loop writes the queue out as the socket takes it.
// Answers to one read go out in one write. An event from another loop that
// finds the queue empty is written at once, without waiting, as far as the
// socket takes it, and only the rest is queued.
//
// Bounds: a frame announcing more than `maxFrameBytes` of payload ends its
// connection before any of it is buffered. A connection stops reading its
// requests while more than `queueBytes` wait to be sent to it, and an event
// that would take its queue past `queueBytes` drops it: a member that stops
// reading is disconnected alone, with a log line, and the others go on.
//
// Against strangers: a connection must log in (the "login" command
// answered 0) within `loginTime` of its accept, or it is closed; the
// unfinished frames of all connections together may hold `pendingBytes`,
// past which the connections holding the most are closed, largest first,
// until they are under it again; at the descriptor limit the oldest
// connection that has not logged in is closed to accept the next one;
// decoding obeys the decode budget of
// TDataSerializer (a frame over it closes its connection), with a tighter
// one before login (a frame inflating past 1 MiB or building more than 4
// times its length plus 1 MiB closes the connection); and while the
// process is out of descriptors with none of them a stranger's the server
// stops accepting, logs it once, and tries again every 100 ms.
#pragma once

#include <chrono>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "net/net_manager.h"
#include "tools/server/room_service.h"

namespace room_server {

struct TcpOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;           // 0: any free port
  int32_t firstSessionId = 1;  // granted to the first validated connection
  int32_t compression = 100;   // threshold granted by the handshake
  bool refuseValidate = false;
  int threads = 0;  // event loops; 0: one per core
  int32_t maxFrameBytes = nimbra::client::NetManager::DEFAULT_MAX_FRAME_BYTES;  // as the client's
  size_t queueBytes = size_t{1} << 20;          // outbound bytes one member may have waiting
  std::chrono::milliseconds loginTime{10'000};  // from the accept to a successful login
  size_t pendingBytes = size_t{256} << 20;      // unfinished frames, all connections together
};

// The drop rule: whether an event of `arriving` bytes drops a member that
// has `queued` bytes waiting to be sent, because it would take the queue
// past `limit`. A member with nothing waiting takes any one event, however
// large.
inline bool EventOverflowsQueue(size_t queued, size_t arriving, size_t limit) {
  return queued > 0 && queued + arriving > limit;
}

class TcpRoomServer {
 public:
  TcpRoomServer(TcpOptions options, RoomService& service);
  ~TcpRoomServer();
  TcpRoomServer(const TcpRoomServer&) = delete;
  TcpRoomServer& operator=(const TcpRoomServer&) = delete;

  // Binds and listens; throws std::runtime_error on failure.
  void listen();
  uint16_t port() const { return _port; }
  // Serves until stop() (from any thread; a stop before run() ends the run
  // at once). The connections still open are closed before it returns.
  void run();
  void stop();

 private:
  struct Loop;
  struct Connection;
  struct Acceptor;

  struct PendingFrames;

  // Waits for the next connection (the accepting thread's).
  void _accept();
  // Takes the connection waiting.
  void _acceptWaiting();
  void _acceptFailed(const boost::system::error_code& ec);
  // Has the loop of the oldest connection that has not logged in close it;
  // false when there is none. The accepting thread's.
  bool _closeOldestStranger();
  Loop& _nextLoop();
  // Records what `connection`'s unfinished frame holds now (0 once it
  // closes) and closes the largest holders while the total is over the
  // limit. Any loop thread.
  void _holdPending(Connection& connection, size_t bytes);

  TcpOptions _options;
  RoomService& _service;
  std::unique_ptr<Acceptor> _acceptor;
  std::unique_ptr<PendingFrames> _pending;
  std::vector<std::unique_ptr<Loop>> _loops;
  uint16_t _port = 0;
  std::atomic<int32_t> _nextSession;
  // The accepting thread's own.
  int64_t _nextConnection = 1;
  size_t _nextLoopIndex = 0;
  bool _acceptPending = false;
  bool _stopping = false;
  bool _outOfDescriptors = false;  // logged once until an accept succeeds again
};

}  // namespace room_server
