#include "ui/button.h"

#include "ui/change_counter.h"

namespace ui {

void Button::set_title(std::string title) {
  if (title == title_) return;
  title_ = std::move(title);
  ChangeCounter::Note();
}

void Button::set_pressed(bool pressed) {
  if (pressed == pressed_) return;
  pressed_ = pressed;
  ChangeCounter::Note();
}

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
