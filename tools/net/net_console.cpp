/*
 * Turns command lines into requests on one client, and the client's callbacks into JSON lines on
 * _output. execute() does not wait for an answer, so the caller has to keep calling poll() for
 * replies and events to come in. The callbacks also update the flags and the reply count that the
 * caller's loop reads to decide when to stop.
 */
#include "tools/net/net_console.h"

#include <cstdlib>

#include "common/json.h"
#include "net/net_manager.h"

namespace net_console {

using nimbra::client::Event;
using nimbra::client::Message;
using nimbra::client::MessageResponse;
using nimbra::client::NetClientEvent;
using nimbra::client::NetManager;
using nimbra::client::SocketCode;

std::string Quote(const std::string& text) { return common::Json(text).Write(); }

namespace {

std::string Data(const std::optional<std::string>& text) {
  if (!text) return "null";
  // The client's own JSON writer made the text; anything else is passed as
  // a string rather than breaking the line's JSON.
  try {
    // Parsed only to see whether it throws; the original text is what gets printed. {"a":1} goes
    // in as it stands, while hello becomes "hello".
    common::Json::Parse(*text);
    return *text;
  } catch (const std::exception&) {
    return Quote(*text);
  }
}

// Splits "WORD rest" at the first run of spaces.
std::pair<std::string, std::string> Split(const std::string& line) {
  // Spaces inside the rest are kept, so execute() can split it again: "send CHAT {}" gives "send"
  // and "CHAT {}", then "CHAT" and "{}".
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  const size_t end = line.find(' ', start);
  if (end == std::string::npos) return {line.substr(start), ""};
  const size_t rest = line.find_first_not_of(' ', end);
  return {line.substr(start, end - start), rest == std::string::npos ? "" : line.substr(rest)};
}

}  // namespace

NetConsole::NetConsole(std::shared_ptr<nimbra::client::NimbraClient> client, Output output)
    : _client(std::move(client)), _output(std::move(output)) {
  // The client may be connected before the listener below exists.
  _connected = _client->isConnected();
  _client->addEventListener(NetClientEvent::Connect, [this](const Event& e) {
    const int code =
        static_cast<int>(e.getParameterAs<SocketCode>("code").value_or(SocketCode::Exception));
    _connected = code == 0;
    // Never cleared again, so a later successful connect still leaves failed() true.
    if (code != 0) _failed = true;
    _output("{\"type\":\"connect\",\"code\":" + std::to_string(code) + "}");
  });
  _client->addEventListener(NetClientEvent::OnEvent, [this](const Event& e) {
    auto msg = e.getParameterAs<std::shared_ptr<Message>>("msg");
    if (!msg || !*msg) return;
    _output("{\"type\":\"event\",\"command\":" + Quote((*msg)->command) +
            ",\"data\":" + Data((*msg)->textParam) + "}");
  });
}

double NetConsole::takeWait() {
  const double w = _wait;
  _wait = 0;
  return w;
}

void NetConsole::poll() { NetManager::processEvents(); }

bool NetConsole::execute(const std::string& raw, const Output& errors) {
  std::string line = raw;
  // Input with CRLF line ends keeps its '\r' after getline, and "quit\r" would not match "quit".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto [word, rest] = Split(line);
  if (word.empty() || word[0] == '#') return true;
  if (word == "quit") return false;
  if (word == "wait") {
    char* end = nullptr;
    const double seconds = std::strtod(rest.c_str(), &end);
    // The negated test also rejects NaN, which "seconds < 0" would let through; the upper bound
    // stops infinity, and *end stops "5s".
    if (rest.empty() || end == rest.c_str() || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
      errors("wait needs a number of seconds: " + line);
      return true;
    }
    // Adds up until takeWait() clears it.
    _wait += seconds;
    return true;
  }
  if (word == "send" || word == "send-noreply") {
    auto [command, json] = Split(rest);
    if (command.empty()) {
      errors(word + " needs a command: " + line);
      return true;
    }
    if (word == "send-noreply") {
      _client->sendText(command, json, nullptr);
      return true;
    }
    // Counted before the send, so the count cannot go below zero even if the callback runs inside
    // sendText.
    ++_outstanding;
    _client->sendText(command, json, [this](MessageResponse& r) {
      --_outstanding;
      const Message& msg = *r.messageData;
      _output("{\"type\":\"response\",\"command\":" + Quote(msg.command) + ",\"code\":" +
              std::to_string(r.returnCode) + ",\"data\":" + Data(msg.textParam) + "}");
    });
    return true;
  }
  errors("unknown command: " + line);
  return true;
}

}  // namespace net_console
