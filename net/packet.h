// Packet: one protocol message of a TCP connection, an action id and its
// parameter object (none for a ping).
#pragma once

#include <cstdint>
#include <memory>

#include "net/t_object.h"

namespace nimbra::client {

class Packet {
 public:
  // Protocol action: 0 ping-pong, 1 request/response, 2 event, 3 validate.
  uint8_t actionID = 0;
  std::shared_ptr<ITObject> parameters;
};

}  // namespace nimbra::client
