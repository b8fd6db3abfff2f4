/*
 * Changes an element's position, size, style and visibility and counts the changes. A new size is
 * stored, announced through OnResized and then passed on as a difference to the elements in
 * size_followers_, which may pass it to their own. Whether an element shows is worked out on
 * request from its flag, its controller's page and its ancestors. Dispose cuts the links to
 * parent, followers and controller.
 */
#include "ui/element.h"

#include <algorithm>

#include "ui/button.h"
#include "ui/change_counter.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/graph.h"
#include "ui/list.h"
#include "ui/root.h"
#include "ui/slider.h"
#include "ui/text_field.h"

namespace ui {

Element::~Element() = default;

void Element::RemoveFromParent() {
  if (parent_ != nullptr) parent_->RemoveChild(this);
}

void Element::SetXY(float x, float y) {
  if (x == x_ && y == y_) return;
  x_ = x;
  y_ = y;
  ChangeCounter::Note();
}

void Element::set_visible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  ChangeCounter::Note();
}

void Element::set_style(Style style) {
  style_ = std::move(style);
  ChangeCounter::Note();
}

void Element::SetSize(float width, float height) {
  // Relations that loop back to an element being resized end there.
  if (resizing_) return;
  // Followers get the difference, not the size: a target going from 100 to 120 wide takes a
  // follower of 30 to 50.
  float dw = width - width_;
  float dh = height - height_;
  if (dw == 0 && dh == 0) return;
  width_ = width;
  height_ = height;
  ChangeCounter::Note();
  OnResized();
  resizing_ = true;
  // Followers may drop out (or resize their own followers) while we walk.
  std::vector<std::weak_ptr<Element>> followers = size_followers_;
  for (const auto& weak : followers) {
    if (auto follower = weak.lock(); follower && !follower->disposed_) {
      follower->SetSize(follower->width_ + dw, follower->height_ + dh);
    }
  }
  resizing_ = false;
  std::erase_if(size_followers_, [](const std::weak_ptr<Element>& w) {
    auto e = w.lock();
    return !e || e->disposed_;
  });
}

void Element::MakeFullScreen() {
  Root& root = Root::Instance();
  SetXY(0, 0);
  SetSize(root.width(), root.height());
}

void Element::AddRelation(Element* target, RelationType type) {
  if (target == nullptr || target == this || disposed_) return;
  switch (type) {
    case RelationType::Size:
      // Nothing is resized now, so the follower keeps its present difference from the target. The
      // link is weak and does not keep the follower alive.
      target->size_followers_.push_back(weak_from_this());
      break;
  }
}

void Element::SetPageCondition(std::shared_ptr<Controller> controller, std::set<int> pages) {
  page_controller_ = controller;
  pages_ = std::move(pages);
  ChangeCounter::Note();
}

bool Element::IsShown() const {
  if (!visible_ || disposed_) return false;
  // A controller that is gone or was never set puts no condition on the element. An empty page set
  // with a live controller hides it.
  if (auto controller = page_controller_.lock()) {
    return pages_.contains(controller->selectedIndex());
  }
  return true;
}

bool Element::IsShownOnScreen() const {
  for (const Element* e = this; e != nullptr; e = e->parent_) {
    if (!e->IsShown()) return false;
  }
  return true;
}

void Element::Dispose() {
  if (disposed_) return;
  // Leaving the parent may drop the last owner; stay alive until done.
  std::shared_ptr<Element> self = shared_from_this();
  // Set before leaving the parent, so a nested Dispose call returns at once.
  disposed_ = true;
  ChangeCounter::Note();
  RemoveFromParent();
  size_followers_.clear();
  page_controller_.reset();
}

Component* Element::asCom() { return dynamic_cast<Component*>(this); }
Button* Element::asButton() { return dynamic_cast<Button*>(this); }
TextField* Element::asTextField() { return dynamic_cast<TextField*>(this); }
Slider* Element::asSlider() { return dynamic_cast<Slider*>(this); }
List* Element::asList() { return dynamic_cast<List*>(this); }
Graph* Element::asGraph() { return dynamic_cast<Graph*>(this); }

}  // namespace ui
