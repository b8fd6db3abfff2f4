/*
 * Keeps the selected page within range and reports each real change, first to ChangeCounter and
 * then to the onChanged handlers.
 */
#include "ui/controller.h"

#include "common/errors.h"
#include "ui/change_counter.h"

namespace ui {

Controller::Controller(std::string name, std::vector<std::string> page_names)
    : name_(std::move(name)), page_names_(std::move(page_names)) {
  // selected_ starts at 0, which is a valid index only if there is a page.
  if (page_names_.empty()) {
    throw common::ArgumentException("controller " + name_ + " has no pages");
  }
}

const std::string& Controller::pageName(int index) const {
  if (index < 0 || index >= pageCount()) {
    throw common::ArgumentOutOfRangeException("page " + std::to_string(index) + " of controller " +
                                              name_);
  }
  return page_names_[static_cast<size_t>(index)];
}

void Controller::set_selectedIndex(int index) {
  if (index < 0 || index >= pageCount()) {
    throw common::ArgumentOutOfRangeException("page " + std::to_string(index) + " of controller " +
                                              name_);
  }
  if (index == selected_) return;
  // Both fields change before the handlers run: going from page 0 to 2 shows them previous_ 0 and
  // selected_ 2.
  previous_ = selected_;
  selected_ = index;
  ChangeCounter::Note();
  EventContext context;
  onChanged.Call(context);
}

}  // namespace ui
