/*
 * Puts a TCP or HTTP transport behind one client object and splits its traffic between the main
 * thread and a send worker. A request passes from send() to the worker's queue, and the worker
 * then calls the transport's write(). In the other direction, processEvent() lets the transport
 * run its callbacks, which _onConnect and _onEvent turn into dispatcher events. The _connect flag
 * follows each status and gates server events, while _kill, once set, stays set.
 */
#include "net/nimbra_client.h"

#include "net/http_client.h"
#include "net/logger.h"
#include "net/net_manager.h"
#include "net/socket_engine.h"
#include "net/t_object.h"

namespace nimbra::client {

std::shared_ptr<NimbraClient> NimbraClient::create(const std::string& host, const std::string& game,
                                                   ConnectionProtocol protocol) {
  std::shared_ptr<NimbraClient> client(new NimbraClient(host, game, protocol));
  NetManager::addNetClient(client);
  return client;
}

NimbraClient::NimbraClient(const std::string& host, const std::string& game,
                           ConnectionProtocol protocol)
    : _id(_tempID + 1), _gameId(game), _host(host) {
  if (protocol == ConnectionProtocol::Web) {
    _scoket = std::make_unique<HttpClient>(host);
    // HTTP has no connection to wait for, so the client counts as connected at once; with the flag
    // still false, _onEvent would drop its events.
    _connect = true;
  } else {
    _scoket = std::make_unique<SocketEngine>(this);
  }
  _tempID = _id;
  _threadManager.start();
  _scoket->setOnConnect([this](SocketCode code) { _onConnect(code); });
  _scoket->setOnEvent([this](const std::shared_ptr<Message>& message) { _onEvent(message); });
}

NimbraClient::~NimbraClient() {
  // The worker must be gone before the transport it writes to.
  _threadManager.stop();
}

void NimbraClient::connect() { _scoket->connect(); }

const char* NimbraClient::_protocolWord() const {
  return _scoket->getProtocol() == ConnectionProtocol::Web ? "WEB" : "TCP";
}

// The returned message is the very object the worker sends. Over TCP, a successful answer replaces
// its param and textParam before the callback runs.
std::shared_ptr<Message> NimbraClient::sendText(const std::string& cmd, const std::string& text,
                                                ResponseCallback callback) {
  auto msg = std::make_shared<Message>();
  msg->useText = true;
  msg->command = cmd;
  msg->textParam = text;
  msg->callback = std::move(callback);
  send(msg);
  return msg;
}

void NimbraClient::send(const std::shared_ptr<Message>& msg) {
  if (!msg) return;
  if (NetManager::DebugPrint.load()) {
    Logger::debug(std::string("Requst [") + _protocolWord() + "->" + msg->command +
                  "] ->param:" + DebugParamText(*msg));
  }
  // The worker gets a bare pointer, which stays valid because the destructor stops the worker
  // while _scoket still exists.
  ISocketLayer* transport = _scoket.get();
  _threadManager.enqueueSend(
      [transport](const std::shared_ptr<Message>& message) { transport->write(message); }, msg);
}

void NimbraClient::addEventListener(const std::string& type, IEventListener listener) {
  _dispatcher.addEventListener(type, std::move(listener));
}

void NimbraClient::processEvent() { _scoket->processEvent(); }
void NimbraClient::clearResponse() { _scoket->clearResponse(); }
int32_t NimbraClient::getAveragePingTime() { return _scoket->getAveragePingTime(); }
std::string NimbraClient::getSession() const { return _scoket->getSession(); }
void NimbraClient::setSession(const std::string& session) { _scoket->setSession(session); }
ConnectionProtocol NimbraClient::getProtocol() const { return _scoket->getProtocol(); }

void NimbraClient::killConnection() {
  // Listeners go first, so nothing the transport reports from here on reaches them.
  _dispatcher.removeAllEventListener();
  _threadManager.stop();
  _scoket->disconnect();
  _connect = false;
  _kill = true;
}

void NimbraClient::shutdownTransport() {
  _threadManager.stop();
  _scoket->disconnect();
}

void NimbraClient::_onConnect(SocketCode code) {
  if (code != SocketCode::Connect) {
    // The flags change before the dispatch, so a listener that asks isConnected() or isKilled()
    // already sees the new state.
    _kill = true;
    _connect = false;
  } else {
    _connect = true;
  }
  Event event(NetClientEvent::Connect, this);
  event.setParameter("code", code);
  _dispatcher.dispatchEvent(event);
}

void NimbraClient::_onEvent(const std::shared_ptr<Message>& message) {
  // Events still queued behind a failure status, or left over after killConnection(), end here.
  if (!_connect) return;
  // Logged first, so the log shows the event also when a listener fails on it.
  if (NetManager::DebugPrint.load()) {
    Logger::debug(std::string("Event [") + _protocolWord() + "->" + message->command +
                  "] data:" + DebugParamText(*message));
  }
  Event event(NetClientEvent::OnEvent, this);
  event.setParameter("msg", message);
  _dispatcher.dispatchEvent(event);
}

}  // namespace nimbra::client
