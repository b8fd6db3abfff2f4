/*
 * Stores the new text before calling onChanged, so a handler reading text() sees the new one.
 */
#include "ui/text_field.h"

#include "ui/change_counter.h"

namespace ui {

void TextField::set_text(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  ChangeCounter::Note();
  EventContext context{this, {}};
  onChanged.Call(context);
}

void TextField::Dispose() {
  onChanged.Clear();
  Element::Dispose();
}

}  // namespace ui
