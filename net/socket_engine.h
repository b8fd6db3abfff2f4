// SocketEngine: the TCP transport of a client. It owns the socket, the
// framer, the controller and the lag monitor, and the queue of actions the
// network threads produce for the main thread (status changes, responses,
// events), which processEvent() drains every frame, at most
// NetManager::maxActionsPerFrame of them per call; an action that throws (a
// listener's error) is logged and the next ones still run.
//
// A non-zero status disconnects the engine before the client's connect
// callback hears it; a silent server is reported (TimeoutDisconnect) by
// processEvent() itself. An engine connects once and is discarded after it
// disconnects. The destructor joins every thread the engine started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "net/action_queue.h"
#include "net/i_socket_layer.h"
#include "net/io_handler.h"
#include "net/system_controller.h"

namespace nimbra::client {

class ISocket;
class LagMonitor;
class NimbraClient;

class SocketEngine : public ISocketLayer {
 public:
  using Action = std::function<void()>;

  // The client gives the server address (its host text, "host:port").
  explicit SocketEngine(NimbraClient* client);
  ~SocketEngine() override;
  SocketEngine(const SocketEngine&) = delete;
  SocketEngine& operator=(const SocketEngine&) = delete;

  void connect() override;
  void disconnect() override;
  void processEvent() override;
  void write(const std::shared_ptr<Message>& msg) override;
  ConnectionProtocol getProtocol() const override { return ConnectionProtocol::Tcp; }
  void setOnConnect(ConnectCallback callback) override { _onConnect = std::move(callback); }
  void setOnEvent(EventCallback callback) override { _onEvent = std::move(callback); }
  // The lag monitor's average; 300 once the engine has disconnected.
  int32_t getAveragePingTime() override;
  std::string getSession() const override { return _sessionToken; }
  void setSession(const std::string& session) override { _sessionToken = session; }
  void clearResponse() override;

  // Any thread.
  void enqueueActionForDispatch(Action action);
  // An action the server's message causes, weighing `bytes`: refused with
  // ActionQueueFullException past NetManager's queue bounds.
  void enqueueServerAction(Action action, size_t bytes);
  void enqueueStatusCallback(SocketCode code);

  void sendValidate();
  void onValidate();

  // The address connect() uses: the client's host text.
  std::string serverAddress() const;
  ISocket& socket() { return *_socket; }
  IOHandler& packetHandler() { return *_packetHandler; }
  SystemController& controller() { return *_controller; }
  std::shared_ptr<LagMonitor> lagMonitor();
  // Runs the client's event callback (main thread).
  void dispatchServerEvent(const std::shared_ptr<Message>& message);

  // Payloads longer than this are compressed; the validate answer sets it.
  std::atomic<int32_t> protocolCompression{100};
  // Granted by the validate answer.
  std::atomic<int32_t> sessionId{0};

 private:
  void onStatusChanged(SocketCode code);
  void onConnect();

  std::unique_ptr<ISocket> _socket;
  std::string _sessionToken;
  std::string _serverAddress;  // main thread and connect thread, set before it starts
  ConnectCallback _onConnect;
  EventCallback _onEvent;
  ActionQueue _actionQueue;
  common::Mutex _lagMonitorLock;
  std::shared_ptr<LagMonitor> _lagMonitor ROOMSHELL_GUARDED_BY(_lagMonitorLock);
  std::unique_ptr<SystemController> _controller;
  std::unique_ptr<IOHandler> _packetHandler;
  NimbraClient* _client;
  std::shared_ptr<ITObject> _validate;
};

}  // namespace nimbra::client
