// EventDispatcher: per-type lists of listeners, called in the order they were
// added. A listener that throws stops the dispatch; the dispatcher then
// throws EventDispatchException (" Error dispatching event " + the type)
// with the listener's error nested inside it as its cause. Not synchronised:
// the network client dispatches only on the main thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "net/event.h"

namespace nimbra::client {

using IEventListener = std::function<void(const Event&)>;

class EventDispatchException : public common::Exception {
 public:
  explicit EventDispatchException(const std::string& message) : common::Exception(message) {}
  const char* TypeName() const noexcept override { return "Exception"; }
};

class EventDispatcher {
 public:
  // The same listener added twice is called twice.
  void addEventListener(const std::string& type, IEventListener listener);
  void removeAllEventListener();
  void dispatchEvent(const Event& event);

 private:
  std::map<std::string, std::vector<IEventListener>> _listeners;
};

}  // namespace nimbra::client
