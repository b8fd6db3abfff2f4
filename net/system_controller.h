// SystemController: the protocol layer of a TCP client, above the framer.
// It numbers requests ("$gi", per engine, from 1, never reused) and keeps
// those that want a response pending until it arrives; matches responses
// to them on the main thread; turns server events into messages; answers
// the validate handshake; and notices a silent server.
//
// Packets arrive on the reader thread (handlePacket); anything the owner
// sees is queued on the engine and runs on the main thread. A packet the
// controller cannot read (unknown action, missing "p", an entry of the
// wrong type) throws, and the framer logs and skips it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "net/io_handler.h"
#include "net/message.h"
#include "net/packet.h"

namespace nimbra::client {

class SocketEngine;

class SystemController : public IPacketHandler {
 public:
  static constexpr uint8_t ACTION_PINGPONG = 0;
  static constexpr uint8_t ACTION_REQUST_CMD = 1;
  static constexpr uint8_t ACTION_EVENT_CMD = 2;
  static constexpr uint8_t ACTION_VALIDATE = 3;
  static constexpr const char* REQUEST_CMD = "$c";
  static constexpr const char* REQUEST_PARM = "$p";
  static constexpr const char* REQUEST_GID = "$gi";
  static constexpr const char* REQUEST_RESULT = "$r";
  static constexpr const char* CONNECT_TOKE = "$t";
  static constexpr const char* CONNECT_PROT_COMPRESSION = "$pc";

  explicit SystemController(SocketEngine* engine);

  void handlePacket(Packet& packet) override;
  // Send worker thread.
  void sendRequest(const std::shared_ptr<Message>& msg);
  void sendPingPong();
  void sendValidate(const std::shared_ptr<ITObject>& data);
  // True when more whole seconds than NetManager.ReadTimeOut have passed
  // since the last packet arrived (or the connection was made).
  bool isTimeOut() const;
  void refreshTime();

  // The request packet sendRequest would send (request ids aside, which it
  // takes from `gid`: 0 for none).
  static Packet buildRequest(const Message& msg, int32_t gid);

 private:
  using Handler = void (SystemController::*)(const Packet&);

  void fnPingPong(const Packet& packet);
  void fnValidate(const Packet& packet);
  void fnOperationResponse(const Packet& packet);
  void fnOperationEvent(const Packet& packet);
  void handleOperationResponse(int32_t gid, int32_t result, std::shared_ptr<ITObject> param,
                               std::optional<std::string> text);

  std::map<uint8_t, Handler> __requestHandlers;
  SocketEngine* _engine;
  std::atomic<int64_t> _lastTime;
  int32_t _tempID = 0;  // send worker only
  // Pending requests by id; ids only grow, so this is also sending order.
  common::Mutex _handleListLock;
  std::map<int32_t, std::shared_ptr<Message>> _handleList ROOMSHELL_GUARDED_BY(_handleListLock);
};

}  // namespace nimbra::client
