// EventListener: the handlers of one UI event (a click, a page change, a
// value change).
//
// Set() replaces every handler with one; Add() appends one. Call() runs the
// handlers in the order they were added, over a copy of the list, so a
// handler may Set, Add or Clear the listener it runs from: the change takes
// effect from the next Call. A handler's exception passes out of Call and
// stops the handlers after it.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ui {

class Element;

// What a handler receives: the object that sent the event and, for
// pointer events, what the input was.
struct InputEvent {
  bool isDoubleClick = false;
};

struct EventContext {
  Element* sender = nullptr;
  InputEvent inputEvent;
};

class EventListener {
 public:
  using Handler = std::function<void(EventContext&)>;
  using Handler0 = std::function<void()>;

  void Set(Handler handler);
  void Set(Handler0 handler) { Set(Wrap(std::move(handler))); }
  void Add(Handler handler);
  void Add(Handler0 handler) { Add(Wrap(std::move(handler))); }
  void Clear() { handlers_.clear(); }
  bool IsEmpty() const { return handlers_.empty(); }

  void Call(EventContext& context) const;

 private:
  static Handler Wrap(Handler0 handler);

  std::vector<std::shared_ptr<const Handler>> handlers_;
};

}  // namespace ui
