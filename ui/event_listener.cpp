#include "ui/event_listener.h"

namespace ui {

void EventListener::Set(Handler handler) {
  handlers_.clear();
  Add(std::move(handler));
}

void EventListener::Add(Handler handler) {
  if (handler) handlers_.push_back(std::make_shared<const Handler>(std::move(handler)));
}

void EventListener::Call(EventContext& context) const {
  // The copy keeps every handler alive even if one replaces the list.
  std::vector<std::shared_ptr<const Handler>> snapshot = handlers_;
  for (const auto& handler : snapshot) (*handler)(context);
}

EventListener::Handler EventListener::Wrap(Handler0 handler) {
  if (!handler) return nullptr;
  return [h = std::move(handler)](EventContext&) { h(); };
}

}  // namespace ui
