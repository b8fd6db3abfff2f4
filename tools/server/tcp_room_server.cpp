#include "tools/server/tcp_room_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

#include "net/io_handler.h"
#include "net/logger.h"
#include "net/packet.h"
#include "net/system_controller.h"

namespace room_server {

using nimbra::client::IOHandler;
using nimbra::client::IPacketHandler;
using nimbra::client::ITObject;
using nimbra::client::Logger;
using nimbra::client::Packet;
using nimbra::client::SystemController;
using nimbra::client::TObject;

struct TcpRoomServer::Connection : IPacketHandler {
  Connection(TcpRoomServer& owner, int descriptor, std::string memberId)
      : server(owner), fd(descriptor), id(std::move(memberId)) {}
  ~Connection() override { ::close(fd); }

  // What the connection's own thread sends while it works through a chunk
  // it received is collected and written at once by flush(), one system
  // call for all the answers to a burst of requests; frames from other
  // threads (events of other members) go out at once.
  void send(const Packet& packet) {
    const common::Bytes frame = IOHandler::encodeFrame(packet, server._options.compression);
    std::lock_guard<std::mutex> lock(writeLock);
    if (std::this_thread::get_id() == reader) {
      pending.insert(pending.end(), frame.begin(), frame.end());
      return;
    }
    sendAll(frame);
  }

  void flush() {
    std::lock_guard<std::mutex> lock(writeLock);
    sendAll(pending);
    pending.clear();
  }

  // Under writeLock.
  void sendAll(const common::Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the reader notices the broken connection
      sent += static_cast<size_t>(n);
    }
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
      case SystemController::ACTION_REQUST_CMD: break;
      default:
        Logger::warn("unexpected action " + std::to_string(packet.actionID) + " from " + id);
        return;
    }
    if (!packet.parameters) return;
    const ITObject& request = *packet.parameters;
    const std::string command = request.getString(SystemController::REQUEST_CMD).value_or("");
    const bool wantsReply = request.getInt(SystemController::REQUEST_GID) > 0;
    Reply reply = server._service.handle(id, command, request.getTObject(SystemController::REQUEST_PARM));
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
  const int fd;
  const std::string id;
  std::mutex writeLock;
  std::thread::id reader;   // set by the serving thread before it reads
  common::Bytes pending;    // guarded by writeLock
};

TcpRoomServer::TcpRoomServer(TcpOptions options, RoomService& service)
    : _options(std::move(options)), _service(service), _nextSession(_options.firstSessionId) {}

TcpRoomServer::~TcpRoomServer() {
  stop();
  {
    std::lock_guard<std::mutex> lock(_lock);
    for (const auto& c : _connections) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (Worker& w : _threads) w.thread.join();
  if (_listen >= 0) ::close(_listen);
  for (int fd : _wake) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpRoomServer::listen() {
  if (::pipe2(_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(_options.port);
  if (inet_pton(AF_INET, _options.host.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + _options.host);
  }
  _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(_listen, 64) != 0) {
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  socklen_t length = sizeof(addr);
  getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &length);
  _port = ntohs(addr.sin_port);
}

void TcpRoomServer::stop() {
  if (_wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(_wake[1], &byte, 1);
  }
}

void TcpRoomServer::run() {
  for (;;) {
    pollfd fds[2] = {{_listen, POLLIN, 0}, {_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval sendLimit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
    auto connection = std::make_shared<Connection>(*this, fd, "tcp:" + std::to_string(_nextConnection++));
    std::weak_ptr<Connection> weak = connection;
    _service.addMember(connection->id, [weak](const std::string& command,
                                              std::shared_ptr<ITObject> params) {
      std::shared_ptr<Connection> target = weak.lock();
      if (!target) return;
      auto event = std::make_shared<TObject>();
      event->putString(SystemController::REQUEST_CMD, command);
      if (params) event->putTObject(SystemController::REQUEST_PARM, params);
      Packet packet;
      packet.actionID = SystemController::ACTION_EVENT_CMD;
      packet.parameters = event;
      target->send(packet);
    });
    std::list<Worker> finished;
    {
      std::lock_guard<std::mutex> lock(_lock);
      for (auto it = _threads.begin(); it != _threads.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), _threads, it);
        it = next;
      }
      _connections.push_back(connection);
      _threads.push_back(Worker{std::thread([this, connection] { _serve(connection); })});
    }
    for (Worker& w : finished) w.thread.join();
  }
}

void TcpRoomServer::_serve(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard<std::mutex> lock(connection->writeLock);
    connection->reader = std::this_thread::get_id();
  }
  IOHandler reader(nullptr, connection.get());
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(connection->fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    try {
      reader.onDataRead(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    } catch (const std::exception& e) {
      connection->flush();
      Logger::error("closing " + connection->id + ": ", e);
      break;
    }
    connection->flush();
  }
  _service.removeMember(connection->id);
  ::shutdown(connection->fd, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(_lock);
  _connections.remove(connection);
  for (Worker& w : _threads) {
    if (w.thread.get_id() == std::this_thread::get_id()) w.done = true;
  }
}

}  // namespace room_server
