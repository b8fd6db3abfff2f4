// The status vocabulary of the network client's transports: the protocol a
// client speaks, the state of a TCP socket, and the SocketCode a client's
// connect callback receives (scripts see it as a number, so the values
// never change).
#pragma once

#include <cstdint>

namespace nimbra::client {

enum class ConnectionProtocol : int32_t { Tcp = 0, Web = 1 };

enum class SocketState : int32_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3
};

enum class SocketCode : int32_t {
  Connect = 0,                     // connected (and validated, when enabled)
  Disconnect = 1,                  // the server refused the validate handshake
  Exception = 2,                   // not raised
  ExceptionOnConnect = 3,          // resolve, socket, connect failed or timed out
  SendError = 4,                   // writing to the socket failed
  ExceptionOnReceive = 5,          // reading failed (the receive time-out too)
  TimeoutDisconnect = 6,           // the server was silent too long
  DisconnectByServer = 7,          // the server closed or reset the connection
  NetworkException = 8,            // not raised
  SecurityExceptionOnConnect = 9,  // the platform refused the connection
  UDPConnect = 10,                 // not raised
  UDPException = 11,               // not raised
};

const char* SocketCodeName(SocketCode code);

}  // namespace nimbra::client
