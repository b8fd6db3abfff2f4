// NimbraClient: one connection to a game server, over TCP (SocketEngine) or
// HTTP (HttpClient), behind one facade. Messages go out through the
// client's send worker; connection status ("connect", parameter "code", the
// SocketCode) and server events ("onevent", parameter "msg", the Message)
// come to listeners through the client's dispatcher on the main thread,
// inside processEvent().
//
// create() registers the client with NetManager, which polls it every frame
// and drops it after a failure status or killConnection(). Everything but
// the worker's transport writes runs on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/event_dispatcher.h"
#include "net/i_socket_layer.h"
#include "net/message.h"
#include "net/thread_manager.h"

namespace nimbra::client {

// The event types a client dispatches.
struct NetClientEvent {
  static constexpr const char* Connect = "connect";
  static constexpr const char* OnEvent = "onevent";
};

struct NimbraConfig {
  std::string host;
  std::string game;
  ConnectionProtocol protocol = ConnectionProtocol::Tcp;
};

class NimbraClient {
 public:
  // host: "host:port" for TCP, the URL prefix commands are appended to for
  // HTTP. The first client of the process gets id 1.
  static std::shared_ptr<NimbraClient> create(
      const std::string& host, const std::string& game,
      ConnectionProtocol protocol = ConnectionProtocol::Tcp);
  static std::shared_ptr<NimbraClient> create(const NimbraConfig& config) {
    return create(config.host, config.game, config.protocol);
  }
  ~NimbraClient();
  NimbraClient(const NimbraClient&) = delete;
  NimbraClient& operator=(const NimbraClient&) = delete;

  void connect();
  // A request whose parameters are JSON text; without a callback the request
  // carries no id and its response is ignored.
  std::shared_ptr<Message> sendText(const std::string& cmd, const std::string& text,
                                    ResponseCallback callback);
  void send(const std::shared_ptr<Message>& msg);
  void addEventListener(const std::string& type, IEventListener listener);
  void processEvent();
  void clearResponse();
  int32_t getAveragePingTime();
  std::string getSession() const;
  void setSession(const std::string& session);
  ConnectionProtocol getProtocol() const;
  bool isConnected() const { return _connect; }
  int32_t getId() const { return _id; }
  const std::string& getHost() const { return _host; }
  const std::string& getGameId() const { return _gameId; }
  bool isKilled() const { return _kill; }
  // The transport itself, for what the facade does not forward (the session
  // id a validate answer granted, say). Main thread.
  ISocketLayer& transport() { return *_scoket; }

  // Removes every listener, stops the send worker and disconnects.
  void killConnection();

  // What the registry does with a client it drops: stop the worker and
  // disconnect (both harmless when done already).
  void shutdownTransport();

 private:
  NimbraClient(const std::string& host, const std::string& game, ConnectionProtocol protocol);

  void _onConnect(SocketCode code);
  void _onEvent(const std::shared_ptr<Message>& message);
  const char* _protocolWord() const;

  static inline int32_t _tempID = 0;  // main thread

  int32_t _id;
  bool _connect = false;
  std::string _gameId;
  std::string _host;
  std::unique_ptr<ISocketLayer> _scoket;
  // Declared after the transport so the worker, which writes to it, is
  // stopped and joined before it goes.
  ThreadManager _threadManager;
  EventDispatcher _dispatcher;
  bool _kill = false;
};

}  // namespace nimbra::client
