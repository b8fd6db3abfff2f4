/*
 * Runs one TCP connection through two threads. connect() starts a thread that resolves the host,
 * connects without blocking and then starts the reader, which hands each received chunk to the
 * engine's packet handler; send() writes from the caller's thread. The three paths share the
 * connection, guarded by _syncer, and the atomic state, which tells a deliberate disconnect from a
 * failure. Each path takes its own reference to the connection, so disconnect() can shut it down
 * at once while the descriptor stays open until the last user lets go.
 */
#include "net/socket_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "net/logger.h"
#include "net/net_manager.h"
#include "net/socket_engine.h"

namespace nimbra::client {

namespace {

common::IOException SystemError(int error) { return common::IOException(std::strerror(error)); }

class SecurityException : public common::IOException {
 public:
  using common::IOException::IOException;
  const char* TypeName() const noexcept override { return "SecurityException"; }
};

// The storage is large enough for either address family; length and family are what connect() and
// socket() need to know about its content.
struct ResolvedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// The host may be a bracketed IPv6 literal; the brackets are not part of
// the address.
std::string Unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

ResolvedAddress Resolve(const std::string& host, uint16_t port) {
  const std::string name = Unbracket(host);
  ResolvedAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  // Literal addresses are tried first, so they need no name lookup. The port goes in as network
  // byte order.
  if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) throw common::IOException(gai_strerror(rc));
  const addrinfo* chosen = nullptr;
  // Two passes make IPv4 win whatever the list order: for an IPv6 entry followed by an IPv4 one,
  // the first pass skips to the second entry. IPv6 is taken when the first pass finds nothing.
  for (const addrinfo* a = list; a != nullptr && chosen == nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) chosen = a;
  }
  for (const addrinfo* a = list; a != nullptr && chosen == nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET6) chosen = a;
  }
  if (chosen == nullptr) {
    freeaddrinfo(list);
    throw common::IOException("Invalid IPAddress. Address: " + host);
  }
  // The chosen entry lives inside the list, so its address is copied out before the list is freed.
  // The lookup was given no service name, so the port still has to be filled in below.
  std::memcpy(&out.storage, chosen->ai_addr, chosen->ai_addrlen);
  out.length = static_cast<socklen_t>(chosen->ai_addrlen);
  out.family = chosen->ai_family;
  freeaddrinfo(list);
  if (out.family == AF_INET) {
    v4->sin_port = htons(port);
  } else {
    v6->sin6_port = htons(port);
  }
  return out;
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
void SetTimeout(int fd, int option, int32_t milliseconds) {
  if (milliseconds <= 0) return;  // no limit
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

}  // namespace

// One connected (or connecting) socket. Whoever uses the descriptor holds a
// reference; the last one closes it.
struct SocketTcp::Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  ~Connection() {
    if (::close(fd) != 0) Logger::error("Disconnect error", SystemError(errno));
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  const int fd;
};

const char* SocketTcp::platformThreadName() {
  // Static, so the returned pointer stays valid after the call. The cut gives "oxlan connect t";
  // Linux refuses a longer name outright instead of shortening it.
  static const std::string name = std::string(CONNECT_THREAD_NAME).substr(0, 15);
  return name.c_str();
}

SocketTcp::SocketTcp(SocketEngine* engine) : ISocket(engine) {
  // Nothing reads this counter, so once disconnect() has written to it, it stays readable and even
  // a poll that starts later returns at once.
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SocketTcp::~SocketTcp() {
  // The order matters. Disconnecting first wakes both threads. The connect thread is joined next
  // because it is the one that creates the reader; after that no new reader can appear. The reader
  // is joined outside _syncer, since its own closing disconnect() takes that lock and would
  // deadlock. The wake descriptor is closed last because both threads may still use it.
  disconnect();
  if (_connect.joinable()) _connect.join();
  std::thread reader;
  {
    common::MutexLock lock(_syncer);
    reader = std::move(_reader);
  }
  if (reader.joinable()) reader.join();
  if (_wakeFd >= 0) ::close(_wakeFd);
}

// Copies the reference under the lock, so the caller's descriptor stays open even if disconnect()
// drops the member right afterwards.
std::shared_ptr<SocketTcp::Connection> SocketTcp::_current() {
  common::MutexLock lock(_syncer);
  return _connection;
}

bool SocketTcp::connect() {
  if (!ISocket::connect()) return false;
  if (_connect.joinable()) {
    // A socket connects once; its engine is discarded after a disconnect.
    Logger::error("Calling connect when the socket is not disconnected");
    return false;
  }
  // Set before the thread starts, because the thread gives up whenever it finds another state.
  state = SocketState::Connecting;
  _connect = std::thread([this] {
    pthread_setname_np(pthread_self(), platformThreadName());
    _connectThread();
  });
  return true;
}

void SocketTcp::_connectThread() {
  try {
    const ResolvedAddress address = Resolve(serverAddress, serverPort);
    // Non-blocking, so that the connect call returns at once and the poll below can limit the wait
    // or be woken early.
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw SystemError(errno);
    // From here the descriptor has an owner, so each early return or throw below releases it
    // without a close of its own.
    auto connection = std::make_shared<Connection>(fd);
    {
      common::MutexLock lock(_syncer);
      // Checked under the lock disconnect() uses to drop the connection: either this thread sees
      // the changed state and stops, or disconnect() finds the published connection and shuts it
      // down.
      if (state.load() != SocketState::Connecting) return;  // disconnected meanwhile
      _connection = connection;
    }
    SetTimeout(fd, SO_SNDTIMEO, SecondsToMilliseconds(NetManager::WriteTimeOut.load()));
    SetTimeout(fd, SO_RCVTIMEO, SecondsToMilliseconds(NetManager::ReadTimeOut.load()));
    const int one = 1;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 &&
        errno != EINPROGRESS) {
      const int error = errno;
      if (error == EACCES || error == EPERM) throw SecurityException(std::strerror(error));
      throw SystemError(error);
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {_wakeFd, POLLIN, 0}};
    const int32_t waitMs = SecondsToMilliseconds(NetManager::ConnectTimeOut.load());
    int ready;
    do {
      // Waits for the connect to finish or for disconnect() to signal the wake descriptor. A limit
      // of zero or less becomes -1, which means wait without end.
      ready = ::poll(fds, 2, waitMs > 0 ? waitMs : -1);
    } while (ready < 0 && errno == EINTR);
    // Tested before the poll result, so a disconnect during the wait ends quietly and is not
    // reported as a failed connect.
    if (state.load() != SocketState::Connecting) return;  // disconnected meanwhile
    if (ready == 0) {
      {
        common::MutexLock lock(_syncer);
        _connection.reset();
      }
      Logger::error("Connection error");
      handleException(SocketCode::ExceptionOnConnect);
      return;
    }
    if (ready < 0) throw SystemError(errno);
    // A writable socket only means that the attempt has ended. Whether it succeeded is in
    // SO_ERROR: zero for a connection, otherwise an error such as ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == EACCES || error == EPERM) throw SecurityException(std::strerror(error));
    if (error != 0) throw SystemError(error);
    // Back to blocking mode, where the send and receive time-outs set above take effect. Left
    // non-blocking, recv would return EAGAIN as soon as no data was waiting, and the reader would
    // take that for a time-out.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw SystemError(errno);
  } catch (const SecurityException& e) {
    Logger::error("Connection error", e);
    handleException(SocketCode::SecurityExceptionOnConnect);
    return;
  } catch (const std::exception& e) {
    Logger::error("Connection error", e);
    handleException(SocketCode::ExceptionOnConnect);
    return;
  }

  SocketState expected = SocketState::Connecting;
  // A plain store could overwrite a Disconnected set by another thread since the last check. The
  // exchange succeeds only from Connecting.
  if (!state.compare_exchange_strong(expected, SocketState::Connected)) return;
  // An answer that arrives before the reader runs waits in the system's receive buffer.
  if (NetManager::UseValidateHandshake.load()) {
    _engine->sendValidate();
  } else {
    _engine->onValidate();
  }
  common::MutexLock lock(_syncer);
  // The handshake step may have ended in a disconnect, so the state is checked again before a
  // reader is created.
  if (state.load() != SocketState::Connected) return;
  _reader = std::thread([this] { _readLoop(); });
}

void SocketTcp::_readLoop() {
  // Held for the whole loop, so the descriptor number cannot be reused under a blocked recv.
  std::shared_ptr<Connection> connection = _current();
  while (connection && state.load() == SocketState::Connected) {
    try {
      const ssize_t received = ::recv(connection->fd, _byteBuffer.data(), _byteBuffer.size(), 0);
      if (received < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        // disconnect() also makes recv return, but it changes the state first. That is how a local
        // shutdown stays silent while a real failure is reported; the same test follows for end of
        // stream and for exceptions.
        const SocketState now = state.load();
        if (now == SocketState::Disconnected || now == SocketState::Disconnecting) break;
        // A blocking socket reports its receive time-out as EAGAIN.
        const bool byServer = error == ECONNRESET || error == ECONNABORTED;
        Logger::error("Receiving failed. SocketException: ",
                      SystemError(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error));
        handleException(byServer ? SocketCode::DisconnectByServer : SocketCode::ExceptionOnReceive);
        break;
      }
      // Zero bytes is an orderly end of the stream. There is no errno for it, so it is logged as a
      // connection reset.
      if (received == 0) {
        const SocketState now = state.load();
        if (now == SocketState::Disconnected || now == SocketState::Disconnecting) break;
        Logger::error("Receiving failed. SocketException: ", SystemError(ECONNRESET));
        handleException(SocketCode::DisconnectByServer);
        break;
      }
      // The span points into _byteBuffer and holds at most 4096 bytes, which the next recv
      // overwrites. TCP keeps no message borders, so a chunk may hold part of a frame or several.
      _engine->packetHandler().onDataRead(
          std::span<const uint8_t>(_byteBuffer.data(), static_cast<size_t>(received)));
    } catch (const std::exception& e) {
      const SocketState now = state.load();
      if (now == SocketState::Disconnected || now == SocketState::Disconnecting) break;
      Logger::error("Receiving Exception: ", e);
      handleException(SocketCode::ExceptionOnReceive);
      break;
    }
  }
  // Released first, so that this thread does not keep the descriptor open beyond the disconnect.
  connection.reset();
  disconnect();
}

bool SocketTcp::disconnect() {
  if (state.load() == SocketState::Disconnected) return false;
  // Set before the shutdown, so that threads it wakes see a deliberate disconnect and report no
  // error.
  state = SocketState::Disconnecting;
  {
    common::MutexLock lock(_syncer);
    if (_connection) {
      // Wakes a reader blocked in recv and a sender blocked in send; the
      // descriptor itself closes with the last reference.
      ::shutdown(_connection->fd, SHUT_RDWR);
      _connection.reset();
    }
    if (_wakeFd >= 0) {
      // An eventfd takes exactly eight bytes; adding one makes it readable and ends the connect
      // wait.
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(_wakeFd, &one, sizeof(one));
    }
    state = SocketState::Disconnected;
  }
  return true;
}

bool SocketTcp::send(std::span<const uint8_t> bytes) {
  std::shared_ptr<Connection> connection = _current();
  if (!connection || state.load() != SocketState::Connected) {
    Logger::error("Trying to write to disconnected socket");
    return false;
  }
  // Held until the last byte is out, because one frame may need several send calls and another
  // thread's bytes must not land between them.
  common::MutexLock lock(_writeLock);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t n =
        ::send(connection->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      const SocketState now = state.load();
      if (now == SocketState::Disconnected || now == SocketState::Disconnecting) return false;
      Logger::error("General error writing to socket",
                    SystemError(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error));
      handleException(SocketCode::SendError);
      return false;
    }
    // The system may accept only part: if 6000 of 10000 bytes are taken, the next round sends the
    // remaining 4000 from offset 6000.
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace nimbra::client
