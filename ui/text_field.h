// TextField: an element that shows one text. Changing the text fires
// onChanged (setting the same text does not). Main thread only.
#pragma once

#include <string>

#include "ui/element.h"
#include "ui/event_listener.h"

namespace ui {

class TextField : public Element {
 public:
  const std::string& text() const { return text_; }
  void set_text(std::string text);

  EventListener onChanged;

  void Dispose() override;

 private:
  std::string text_;
};

}  // namespace ui
