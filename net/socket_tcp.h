// SocketTcp: the POSIX TCP socket of a socket engine.
//
// connect() returns at once; a connect thread (named CONNECT_THREAD_NAME,
// cut to the platform's 15 characters) resolves the host (a literal address
// as is, else the first IPv4 address of the name, else the first IPv6 one),
// sets the send and receive time-outs (NetManager.WriteTimeOut and
// ReadTimeOut), connects within NetManager.ConnectTimeOut, then sends the
// validate packet (or reports the connection at once) and starts the reader
// thread, which feeds every chunk received to the engine's framer.
//
// Failures become one SocketCode on the engine's queue: ExceptionOnConnect
// (SecurityExceptionOnConnect when the platform refuses), SendError,
// DisconnectByServer (closed or reset by the peer) or ExceptionOnReceive.
// disconnect() may be called from any thread; it wakes the blocked threads
// by shutting the connection down. The file descriptor is closed only when
// no thread uses it any more, so a descriptor number is never reused under a
// running reader. The destructor disconnects and joins both threads.
#pragma once

#include <array>
#include <memory>
#include <thread>

#include "common/mutex.h"
#include "net/i_socket.h"

namespace nimbra::client {

class SocketTcp : public ISocket {
 public:
  static constexpr int READ_BUFFER_SIZE = 4096;
  // The connect thread's name as the code reports it; the system is given
  // as much of it as fits (see platformThreadName).
  static constexpr const char* CONNECT_THREAD_NAME = "oxlan connect thread";
  // CONNECT_THREAD_NAME cut to what the platform keeps (15 characters).
  static const char* platformThreadName();

  explicit SocketTcp(SocketEngine* engine);
  ~SocketTcp() override;

  bool connect() override;
  bool disconnect() override;
  // Sends all bytes, whole frames one after another, bounded by the send
  // time-out.
  bool send(std::span<const uint8_t> bytes) override;

 private:
  struct Connection;

  void _connectThread();
  void _readLoop();
  std::shared_ptr<Connection> _current();

  std::array<uint8_t, READ_BUFFER_SIZE> _byteBuffer{};
  common::Mutex _syncer;
  std::shared_ptr<Connection> _connection ROOMSHELL_GUARDED_BY(_syncer);
  common::Mutex _writeLock;  // whole frames never interleave
  int _wakeFd = -1;          // eventfd that ends the connect wait early
  std::thread _connect;
  std::thread _reader ROOMSHELL_GUARDED_BY(_syncer);
};

}  // namespace nimbra::client
