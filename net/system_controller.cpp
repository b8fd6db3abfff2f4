/*
 * Translates between messages and protocol packets, and matches each response to the request that
 * asked for it. Requests with a callback get an id and wait in _handleList; the response carries
 * the same id back. Incoming packets are routed by action id in handlePacket(), which reads them
 * at once but leaves callbacks and listeners to closures queued on the engine. The list is used by
 * both the sending and the main thread, so _handleListLock guards it, and _lastTime records when
 * the server was last heard.
 */
#include "net/system_controller.h"

#include <string>

#include "common/errors.h"
#include "common/ticks.h"
#include "net/lag_monitor.h"
#include "net/net_clock.h"
#include "net/net_manager.h"
#include "net/socket_engine.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"

namespace nimbra::client {

namespace {

// What a queued message is counted as besides its texts: the message, its
// typed parameters and the closure, roughly.
constexpr size_t kActionBytes = 256;

const ITObject& RequireParameters(const Packet& packet) {
  if (!packet.parameters) {
    throw common::InvalidDataException("Packet of action " + std::to_string(packet.actionID) +
                                       " carries no parameters");
  }
  return *packet.parameters;
}

// "$p" of a server packet and its JSON text, or none for both.
std::pair<std::shared_ptr<ITObject>, std::optional<std::string>> ReadParameters(
    const ITObject& params) {
  if (!params.containsKey(SystemController::REQUEST_PARM)) return {};
  std::shared_ptr<ITObject> p = params.getTObject(SystemController::REQUEST_PARM);
  if (!p) return {};
  // The JSON text is produced here, before the action is queued, so the main thread is spared the
  // conversion and the text's size can count towards the queue limit.
  std::string text = p->toJson();
  return {std::move(p), std::move(text)};
}

}  // namespace

SystemController::SystemController(SocketEngine* engine) : _engine(engine), _lastTime(NowTicks()) {
  __requestHandlers[ACTION_PINGPONG] = &SystemController::fnPingPong;
  __requestHandlers[ACTION_VALIDATE] = &SystemController::fnValidate;
  __requestHandlers[ACTION_REQUST_CMD] = &SystemController::fnOperationResponse;
  __requestHandlers[ACTION_EVENT_CMD] = &SystemController::fnOperationEvent;
}

void SystemController::handlePacket(Packet& packet) {
  // The clock is refreshed before the lookup, so a packet with an unknown action id still counts
  // as a sign of life.
  _lastTime = NowTicks();
  auto it = __requestHandlers.find(packet.actionID);
  if (it == __requestHandlers.end()) {
    throw common::InvalidDataException("Unknown action id: " + std::to_string(packet.actionID));
  }
  (this->*(it->second))(packet);
}

Packet SystemController::buildRequest(const Message& msg, int32_t gid) {
  Packet packet;
  packet.actionID = ACTION_REQUST_CMD;
  auto params = std::make_shared<TObject>();
  params->putString(REQUEST_CMD, msg.command);
  // Text wins over param only when useText is set and the text is not empty; otherwise param is
  // used if there is one. Text that fails to parse does not fall back to param.
  if (msg.useText && msg.textParam && !msg.textParam->empty()) {
    try {
      params->putTObject(REQUEST_PARM, TDataSerializer::me().json2object(*msg.textParam));
    } catch (const std::exception&) {
      // A text that is not a JSON object: the request goes without "$p".
    }
  } else if (msg.param) {
    params->putTObject(REQUEST_PARM, msg.param);
  }
  // An id of 0 means nobody waits for the answer, so the key is left out.
  if (gid > 0) params->putInt(REQUEST_GID, gid);
  packet.parameters = std::move(params);
  return packet;
}

void SystemController::sendRequest(const std::shared_ptr<Message>& msg) {
  int32_t gid = 0;
  if (msg->callback) {
    gid = ++_tempID;
    msg->gid = gid;
    msg->lastTime = NowTicks();
    // The message is listed before it is written, because the response may arrive before the write
    // returns. The lock is released first, so a slow send does not hold up the main thread's
    // lookups.
    common::MutexLock lock(_handleListLock);
    _handleList.emplace(gid, msg);
  }
  _engine->packetHandler().onDataWrite(buildRequest(*msg, gid));
}

void SystemController::sendPingPong() {
  Packet packet;
  packet.actionID = ACTION_PINGPONG;
  _engine->packetHandler().onDataWrite(packet);
}

void SystemController::sendValidate(const std::shared_ptr<ITObject>& data) {
  Packet packet;
  packet.actionID = ACTION_VALIDATE;
  packet.parameters = data;
  _engine->packetHandler().onDataWrite(packet);
}

bool SystemController::isTimeOut() const {
  // The division drops fractions, and the limit itself is still allowed: with ReadTimeOut at 30, a
  // silence of 30.9 seconds counts as 30 and passes, while 31 seconds is a time-out.
  const int64_t elapsedSeconds = (NowTicks() - _lastTime.load()) / common::kTicksPerSecond;
  return elapsedSeconds > NetManager::ReadTimeOut.load();
}

void SystemController::refreshTime() { _lastTime = NowTicks(); }

void SystemController::fnPingPong(const Packet&) {
  std::shared_ptr<LagMonitor> monitor = _engine->lagMonitor();
  // A ping answer may arrive after disconnect() has taken the monitor away.
  if (monitor) monitor->fnPingPong();
}

void SystemController::fnValidate(const Packet& packet) {
  const ITObject& params = RequireParameters(packet);
  // Any nonzero result is a refusal: session id and compression threshold keep their old values,
  // and the queued status disconnects the engine.
  if (params.getInt(REQUEST_RESULT) != 0) {
    _engine->enqueueStatusCallback(SocketCode::Disconnect);
    return;
  }
  const int32_t session = params.getInt(CONNECT_TOKE);
  const int32_t threshold = params.getInt(CONNECT_PROT_COMPRESSION);
  // Both values are stored before onValidate() queues the connect status, so a listener reacting
  // to it finds them in place.
  _engine->sessionId = session;
  _engine->protocolCompression = threshold;
  _engine->onValidate();
}

void SystemController::fnOperationResponse(const Packet& packet) {
  const ITObject& params = RequireParameters(packet);
  auto [p, text] = ReadParameters(params);
  const int32_t result = params.getInt(REQUEST_RESULT);
  const int32_t gid = params.getInt(REQUEST_GID);
  // The weight is an estimate for the queue's byte limit: a response with 1000 bytes of text
  // counts as 1256, one without parameters as 256.
  const size_t bytes = kActionBytes + (text ? text->size() : 0);
  _engine->enqueueServerAction(
      [this, gid, result, p = std::move(p), text = std::move(text)]() mutable {
        handleOperationResponse(gid, result, std::move(p), std::move(text));
      },
      bytes);
}

void SystemController::handleOperationResponse(int32_t gid, int32_t result,
                                               std::shared_ptr<ITObject> param,
                                               std::optional<std::string> text) {
  // Listed requests have positive ids, so this answer belongs to a request sent without a
  // callback.
  if (gid <= 0) return;
  std::shared_ptr<Message> message;
  {
    common::MutexLock lock(_handleListLock);
    auto it = _handleList.find(gid);
    // Only the pointer is copied under the lock. Holding it during the callback would block the
    // send worker whenever it had a request to list.
    if (it != _handleList.end()) message = it->second;
  }
  if (!message) return;
  // The message leaves the list even when its callback throws, so a
  // repeated response can never reach it twice.
  struct Remove {
    SystemController* self;
    const std::shared_ptr<Message>& message;
    ~Remove() {
      common::MutexLock lock(self->_handleListLock);
      auto it = self->_handleList.find(message->gid);
      if (it != self->_handleList.end() && it->second == message) self->_handleList.erase(it);
    }
  } remove{this, message};
  if (!message->callback) return;
  MessageResponse response(message, result);
  // On success the answer's data takes the place of the request's own before the callback runs; on
  // failure the message keeps what was sent.
  if (result == 0) {
    message->param = std::move(param);
    message->textParam = std::move(text);
  }
  message->callback(response);
}

void SystemController::fnOperationEvent(const Packet& packet) {
  const ITObject& params = RequireParameters(packet);
  std::optional<std::string> command = params.getString(REQUEST_CMD);
  auto [p, text] = ReadParameters(params);
  auto message = std::make_shared<Message>();
  // An event without a command is still delivered, under an empty name.
  message->command = command.value_or("");
  message->param = std::move(p);
  message->textParam = std::move(text);
  message->useText = true;
  // Unlike a response, an event also counts its command: 5 bytes of command and 200 of text weigh
  // 461.
  const size_t bytes = kActionBytes + message->command.size() +
                       (message->textParam ? message->textParam->size() : 0);
  _engine->enqueueServerAction([this, message] { _engine->dispatchServerEvent(message); }, bytes);
}

}  // namespace nimbra::client
