/*
 * Runs a TCP connection for a client and carries its results from the network threads to the main
 * thread. Outgoing messages go through the controller to the framer; incoming responses, events
 * and status changes become closures in _actionQueue, which processEvent() runs. A status
 * therefore reaches onStatusChanged() on the main thread, where a failure tears the connection
 * down and a success starts the ping timer. The lag monitor is shared between threads, so access
 * to its pointer goes through _lagMonitorLock.
 */
#include "net/socket_engine.h"

#include <algorithm>
#include <string>

#include "net/lag_monitor.h"
#include "net/logger.h"
#include "net/net_clock.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/socket_tcp.h"
#include "net/t_object.h"

namespace nimbra::client {

SocketEngine::SocketEngine(NimbraClient* client) : _client(client) {
  _socket = std::make_unique<SocketTcp>(this);
  // The controller comes before the framer, which is handed a pointer to it.
  _controller = std::make_unique<SystemController>(this);
  _packetHandler = std::make_unique<IOHandler>(this, _controller.get());
  _lagMonitor = std::make_shared<LagMonitor>(this, NetManager::WriteTimeOut.load(), 10);
}

SocketEngine::~SocketEngine() {
  // The ping timer writes through the socket and the socket's threads use
  // the framer and the controller. Closing the connection first wakes any
  // thread blocked in a send; then the timer is joined, and only then the
  // socket's own threads, before the members they use go.
  _socket->disconnect();
  std::shared_ptr<LagMonitor> monitor;
  {
    common::MutexLock lock(_lagMonitorLock);
    monitor = std::move(_lagMonitor);
  }
  if (monitor) monitor->destroy();
  _socket.reset();
}

std::string SocketEngine::serverAddress() const { return _serverAddress; }

void SocketEngine::connect() {
  // The validate object and the address are both set before the socket starts, because the connect
  // thread uses them.
  _validate = std::make_shared<TObject>();
  _serverAddress = _client != nullptr ? _client->getHost() : std::string();
  if (!_socket->connect() && _socket->getState() == SocketState::Disconnected) {
    // An address that does not parse would otherwise leave the client
    // waiting for a status that never comes.
    enqueueStatusCallback(SocketCode::ExceptionOnConnect);
  }
}

void SocketEngine::disconnect() {
  _socket->disconnect();
  std::shared_ptr<LagMonitor> monitor;
  {
    common::MutexLock lock(_lagMonitorLock);
    // The pointer is taken under the lock but destroyed outside it, so a thread calling
    // lagMonitor() need not wait for the timer to be joined. A second disconnect() finds it null
    // and skips that step.
    monitor = std::move(_lagMonitor);
  }
  if (monitor) monitor->destroy();
}

void SocketEngine::processEvent() {
  // Silence is reported directly, not through the queue, and this call then drains nothing:
  // actions already waiting stay there.
  if (_socket->isConnected() && _controller->isTimeOut()) {
    if (_onConnect) _onConnect(SocketCode::TimeoutDisconnect);
    return;
  }
  _actionQueue.drain(
      NetManager::maxActionsPerFrame(),
      [](const std::exception& e) { Logger::error("Error handling a network message: ", e); },
      NetManager::frameDeadline(NowTicks()));
}

void SocketEngine::write(const std::shared_ptr<Message>& msg) { _controller->sendRequest(msg); }

int32_t SocketEngine::getAveragePingTime() {
  common::MutexLock lock(_lagMonitorLock);
  return _lagMonitor ? _lagMonitor->getAveragePingTime() : 300;
}

void SocketEngine::clearResponse() { Logger::warn("TCP Unsupported!"); }

void SocketEngine::enqueueActionForDispatch(Action action) {
  _actionQueue.enqueue(std::move(action));
}

void SocketEngine::enqueueServerAction(Action action, size_t bytes) {
  // A limit set to 0 or below counts as 1, so the conversion to an unsigned size cannot turn -1
  // into a huge bound.
  const size_t maxActions = static_cast<size_t>(std::max(1, NetManager::MaxQueuedActions.load()));
  const size_t maxBytes =
      static_cast<size_t>(std::max<int64_t>(1, NetManager::MaxQueuedBytes.load()));
  if (_actionQueue.enqueueWithin(std::move(action), bytes, maxActions, maxBytes)) return;
  throw ActionQueueFullException("The server's messages come faster than the game takes them: " +
                                 std::to_string(_actionQueue.size()) + " (" +
                                 std::to_string(_actionQueue.weight()) +
                                 " bytes) are waiting, the limit is " + std::to_string(maxActions) +
                                 " (" + std::to_string(maxBytes) + " bytes)");
}

// Status changes take the unbounded path, so a failure can still be queued when server messages
// have filled the queue to its limit.
void SocketEngine::enqueueStatusCallback(SocketCode code) {
  enqueueActionForDispatch([this, code] { onStatusChanged(code); });
}

void SocketEngine::onStatusChanged(SocketCode code) {
  if (code != SocketCode::Connect) {
    disconnect();
    Logger::info(std::string("status : ") + SocketCodeName(code));
    if (_onConnect) _onConnect(code);
    return;
  }
  Logger::info(std::string("status : ") + SocketCodeName(code));
  onConnect();
}

void SocketEngine::onConnect() {
  // The silence clock restarts before pings begin, so time spent before this status was handled
  // does not count towards the next time-out check.
  _controller->refreshTime();
  std::shared_ptr<LagMonitor> monitor = lagMonitor();
  // The monitor is null if the engine was disconnected while this status was waiting in the queue.
  if (monitor) monitor->start();
  if (_onConnect) _onConnect(SocketCode::Connect);
}

void SocketEngine::sendValidate() { _controller->sendValidate(_validate); }

void SocketEngine::onValidate() { enqueueStatusCallback(SocketCode::Connect); }

std::shared_ptr<LagMonitor> SocketEngine::lagMonitor() {
  common::MutexLock lock(_lagMonitorLock);
  return _lagMonitor;
}

void SocketEngine::dispatchServerEvent(const std::shared_ptr<Message>& message) {
  if (_onEvent) _onEvent(message);
}

}  // namespace nimbra::client
