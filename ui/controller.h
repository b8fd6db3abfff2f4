// Controller: a named set of pages of a component, one of them selected
// (page 0 at first). Selecting another page fires onChanged; selecting the
// current page does nothing. A page outside 0 .. pageCount-1 is refused with
// ArgumentOutOfRangeException. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "ui/event_listener.h"

namespace ui {

class Controller {
 public:
  Controller(std::string name, std::vector<std::string> page_names);

  const std::string& name() const { return name_; }
  int pageCount() const { return static_cast<int>(page_names_.size()); }
  const std::string& pageName(int index) const;

  int selectedIndex() const { return selected_; }
  void set_selectedIndex(int index);
  // The page selected before the last change (-1 before any change).
  int previousIndex() const { return previous_; }

  EventListener onChanged;

 private:
  std::string name_;
  std::vector<std::string> page_names_;
  int selected_ = 0;
  int previous_ = -1;
};

}  // namespace ui
