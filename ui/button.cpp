#include "ui/button.h"

namespace ui {

void Button::FireClick(bool doubleClick) {
  if (isDisposed()) return;
  // A handler may dispose the button's view; keep it alive for the call.
  std::shared_ptr<Element> self = shared_from_this();
  EventContext context{this, InputEvent{doubleClick}};
  onClick.Call(context);
}

void Button::Dispose() {
  onClick.Clear();
  Component::Dispose();
}

}  // namespace ui
