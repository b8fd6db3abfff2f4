// Button: a component with a title and a click event.
//
// onClick.Set(handler) replaces every earlier handler (the start-up message
// box relies on this: only the latest message's action stays), while
// onClick.Add appends. FireClick() clicks the button as a tap would, from
// code (tests, scripts, the terminal); a disposed button does not fire.
//
// pressed() is true while a pointer holds the button down (whoever turns
// pointer input into clicks sets it); it changes only how the button is
// drawn. Main thread only.
#pragma once

#include <string>

#include "ui/component.h"
#include "ui/event_listener.h"

namespace ui {

class Button : public Component {
 public:
  const std::string& title() const { return title_; }
  void set_title(std::string title);
  bool pressed() const { return pressed_; }
  void set_pressed(bool pressed);

  EventListener onClick;

  void FireClick(bool doubleClick = false);

  void Dispose() override;

 private:
  std::string title_;
  bool pressed_ = false;
};

}  // namespace ui
