// ISocket: the socket of a socket engine. The base keeps the state and the
// parsed server address and turns failures into exactly one status on the
// engine's queue (handleException); SocketTcp does the I/O.
//
// The state is read and written by the connect, reader, send and main
// threads, so it is atomic; handleException reports only the first failure
// of a connection, whichever thread notices it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "net/socket_code.h"

namespace nimbra::client {

class SocketEngine;

// A server address "host:port" split at its last ':'. More than one ':'
// needs a bracketed IPv6 literal ("[::1]:9000"); the brackets stay in the
// host. The port is a decimal number of 0..65535.
struct ServerAddress {
  std::string host;
  uint16_t port = 0;
};
std::optional<ServerAddress> ParseServerAddress(const std::string& text);

class ISocket {
 public:
  // Throws common::ArgumentNullException ("Can't init without peer")
  // without an engine.
  explicit ISocket(SocketEngine* engine);
  virtual ~ISocket() = default;
  ISocket(const ISocket&) = delete;
  ISocket& operator=(const ISocket&) = delete;

  bool isConnected() const { return state.load() == SocketState::Connected; }
  SocketState getState() const { return state.load(); }

  // The base part: checks the state and parses the engine's address.
  virtual bool connect();
  virtual bool disconnect() = 0;
  virtual bool send(std::span<const uint8_t> bytes) = 0;

  // Marks the socket as going down, queues `code` on the engine and queues
  // a disconnect of this socket. Only the first call of a connection does so.
  void handleException(SocketCode code);

 protected:
  SocketEngine* _engine;
  std::atomic<SocketState> state{SocketState::Disconnected};
  std::string serverAddress;
  uint16_t serverPort = 0;

 private:
  std::atomic<bool> _failureReported{false};
};

}  // namespace nimbra::client
