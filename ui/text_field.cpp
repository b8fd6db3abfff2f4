#include "ui/text_field.h"

namespace ui {

void TextField::set_text(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  EventContext context{this, {}};
  onChanged.Call(context);
}

void TextField::Dispose() {
  onChanged.Clear();
  Element::Dispose();
}

}  // namespace ui
