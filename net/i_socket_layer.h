// ISocketLayer: the transport behind a client, TCP (SocketEngine) or HTTP
// (HttpClient). write() is called on the client's send worker; everything
// else on the main thread, where processEvent() runs whatever the
// transport's threads queued (status changes, responses, events).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/message.h"
#include "net/socket_code.h"

namespace nimbra::client {

class ISocketLayer {
 public:
  using ConnectCallback = std::function<void(SocketCode)>;
  using EventCallback = std::function<void(const std::shared_ptr<Message>&)>;

  virtual ~ISocketLayer() = default;

  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual void processEvent() = 0;
  virtual void write(const std::shared_ptr<Message>& msg) = 0;
  virtual ConnectionProtocol getProtocol() const = 0;
  virtual void setOnConnect(ConnectCallback callback) = 0;
  virtual void setOnEvent(EventCallback callback) = 0;
  // Milliseconds.
  virtual int32_t getAveragePingTime() = 0;
  virtual std::string getSession() const = 0;
  virtual void setSession(const std::string& session) = 0;
  virtual void clearResponse() = 0;
};

}  // namespace nimbra::client
