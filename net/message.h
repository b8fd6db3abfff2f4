// Message and MessageResponse: the request/event record and the response
// record shared by the client, its transports and the script bridge.
//
// A request message is made on the main thread, filled in by the send
// worker (gid, lastTime) and by the response delivery (param, textParam) and
// handed back to its callback on the main thread; each field is written by
// one thread at a time, the hand-overs going through the transports' locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nimbra::client {

class ITObject;
class MessageResponse;

using ResponseCallback = std::function<void(MessageResponse&)>;

class Message {
 public:
  // Parameters are given as JSON text (textParam) rather than as an object.
  bool useText = false;
  // The command (request) or event name (event).
  std::string command;
  // Replaced by the response's object on success.
  std::shared_ptr<ITObject> param;
  // Replaced by the response's JSON text on success.
  std::optional<std::string> textParam;
  // Called on the main thread with the response; none: no response wanted.
  ResponseCallback callback;
  // Opaque to the network client; the script bridge keeps the script's
  // per-request function here.
  std::shared_ptr<void> data;
  // Send time in 100-ns ticks.
  int64_t lastTime = 0;
  // Request id given by the controller; 0 when no response is wanted.
  int32_t gid = 0;
};

class MessageResponse {
 public:
  MessageResponse(std::shared_ptr<Message> message, int32_t code)
      : messageData(std::move(message)), returnCode(code) {}

  std::shared_ptr<Message> messageData;
  // The server's result (0 = success) or a transport failure code.
  int32_t returnCode;
};

// How much of a message's parameters the debug log shows (NetManager's
// DebugPrint): the longest line a peer's message can make in the log.
inline constexpr size_t kDebugTextBytes = 1024;

// The message's parameters as the debug log shows them: the JSON text (or
// "null"), cut after kDebugTextBytes bytes at a character boundary, with
// "... (N bytes)" giving the whole length when cut.
std::string DebugParamText(const Message& msg);

}  // namespace nimbra::client
