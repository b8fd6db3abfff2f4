/*
 * Splits a server address into host and port and holds the transport-independent steps of a
 * socket. connect() admits a disconnected socket, stores the parsed address and re-arms
 * _failureReported, but opens nothing and leaves the state alone. handleException() moves the
 * state to Disconnecting, then hands the engine the status first and the disconnect second.
 */
#include "net/i_socket.h"

#include <charconv>

#include "common/errors.h"
#include "net/logger.h"
#include "net/socket_engine.h"

namespace nimbra::client {

std::optional<ServerAddress> ParseServerAddress(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  // The first and last colon differ, so there are several: "::1:9000" is refused here, while
  // "[::1]:9000" goes on.
  if (text.find(':') != colon &&
      (text.find('[') == std::string::npos || text.find(']') == std::string::npos)) {
    return std::nullopt;
  }
  const std::string portText = text.substr(colon + 1);
  if (portText.empty()) return std::nullopt;
  uint16_t port = 0;
  const char* begin = portText.data();
  const char* end = begin + portText.size();
  auto [ptr, ec] = std::from_chars(begin, end, port);
  // "65536" fails as out of range, and "80x" leaves ptr short of end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return ServerAddress{text.substr(0, colon), port};
}

ISocket::ISocket(SocketEngine* engine) : _engine(engine) {
  if (engine == nullptr) throw common::ArgumentNullException("Can't init without peer");
}

bool ISocket::connect() {
  if (state.load() != SocketState::Disconnected) {
    Logger::error("Calling connect when the socket is not disconnected");
    return false;
  }
  const std::string address = _engine->serverAddress();
  std::optional<ServerAddress> parsed = ParseServerAddress(address);
  if (!parsed) {
    Logger::error("Failed parsing address: " + address);
    return false;
  }
  serverAddress = parsed->host;
  serverPort = parsed->port;
  _failureReported = false;
  return true;
}

void ISocket::handleException(SocketCode code) {
  // A socket closed on purpose has nothing left to report.
  SocketState current = state.load();
  // A failed exchange reloads current, so a disconnect that slips in between is seen by the check
  // instead of being overwritten.
  do {
    if (current == SocketState::Disconnected) return;
  } while (!state.compare_exchange_weak(current, SocketState::Disconnecting));
  if (_failureReported.exchange(true)) return;
  _engine->enqueueStatusCallback(code);
  _engine->enqueueActionForDispatch([this] { disconnect(); });
}

}  // namespace nimbra::client
