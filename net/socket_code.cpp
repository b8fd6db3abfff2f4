/*
 * Maps each status code to its enumerator's name, for the log lines written on a status change.
 */
#include "net/socket_code.h"

namespace nimbra::client {

const char* SocketCodeName(SocketCode code) {
  switch (code) {
    case SocketCode::Connect:
      return "Connect";
    case SocketCode::Disconnect:
      return "Disconnect";
    case SocketCode::Exception:
      return "Exception";
    case SocketCode::ExceptionOnConnect:
      return "ExceptionOnConnect";
    case SocketCode::SendError:
      return "SendError";
    case SocketCode::ExceptionOnReceive:
      return "ExceptionOnReceive";
    case SocketCode::TimeoutDisconnect:
      return "TimeoutDisconnect";
    case SocketCode::DisconnectByServer:
      return "DisconnectByServer";
    case SocketCode::NetworkException:
      return "NetworkException";
    case SocketCode::SecurityExceptionOnConnect:
      return "SecurityExceptionOnConnect";
    case SocketCode::UDPConnect:
      return "UDPConnect";
    case SocketCode::UDPException:
      return "UDPException";
  }
  // Reached by a number with no enumerator, such as 12 cast to SocketCode. With no default in the
  // switch, compilers can warn when a new code is added without a name.
  return "Unknown";
}

}  // namespace nimbra::client
