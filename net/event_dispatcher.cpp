#include "net/event_dispatcher.h"

#include <exception>

namespace nimbra::client {

void EventDispatcher::addEventListener(const std::string& type, IEventListener listener) {
  _listeners[type].push_back(std::move(listener));
}

void EventDispatcher::removeAllEventListener() { _listeners.clear(); }

void EventDispatcher::dispatchEvent(const Event& event) {
  auto it = _listeners.find(event.name);
  if (it == _listeners.end()) return;
  // A listener may add or remove listeners (a connect listener that destroys
  // its client does): walk a copy so the list can change under the walk.
  const std::vector<IEventListener> listeners = it->second;
  for (const IEventListener& listener : listeners) {
    try {
      listener(event);
    } catch (...) {
      std::throw_with_nested(EventDispatchException(" Error dispatching event " + event.name));
    }
  }
}

}  // namespace nimbra::client
