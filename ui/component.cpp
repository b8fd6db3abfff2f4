/*
 * Keeps a component's ordered child list and its children's parent pointers in step. Insertions go
 * through AddChildAt, removals through RemoveChildAt and moves within the list through
 * SetChildIndex; a real change ends in ChildrenChanged, which counts it for the drawing code
 * before calling the subclass hook. Children are held by shared_ptr but point back with a plain
 * pointer, so that pointer is cleared when a child leaves or the component is destroyed.
 */
#include "ui/component.h"

#include "ui/change_counter.h"

#include <algorithm>

#include "common/errors.h"

namespace ui {

Component::~Component() {
  for (auto& child : children_) child->parent_ = nullptr;
}

Element* Component::GetChildAt(int index) const {
  if (index < 0 || index >= numChildren()) {
    throw common::ArgumentOutOfRangeException("child index " + std::to_string(index));
  }
  return children_[static_cast<size_t>(index)].get();
}

Element* Component::GetChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->name() == name) return child.get();
  }
  return nullptr;
}

int Component::GetChildIndex(const Element* child) const {
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i].get() == child) return static_cast<int>(i);
  }
  return -1;
}

void Component::SetChildIndex(Element* child, int index) {
  int from = GetChildIndex(child);
  if (from < 0) return;
  int to = std::clamp(index, 0, numChildren() - 1);
  std::shared_ptr<Element> keep = children_[static_cast<size_t>(from)];
  children_.erase(children_.begin() + from);
  // The index counts positions after the removal: moving A to 2 in A, B, C leaves B, C, and
  // inserting at 2 gives B, C, A.
  children_.insert(children_.begin() + to, std::move(keep));
  if (from != to) ChildrenChanged();
}

void Component::ChildrenChanged() {
  ChangeCounter::Note();
  OnChildrenChanged();
}

Element* Component::AddChild(std::shared_ptr<Element> child) {
  if (child && child->parent_ == this) {
    SetChildIndex(child.get(), numChildren() - 1);
    return child.get();
  }
  return AddChildAt(std::move(child), numChildren());
}

Element* Component::AddChildAt(std::shared_ptr<Element> child, int index) {
  if (!child) throw common::ArgumentNullException("child");
  if (child.get() == this) throw common::ArgumentException("a component cannot hold itself");
  if (child->disposed_ || isDisposed()) return child.get();
  if (child->parent_ == this) {
    SetChildIndex(child.get(), index);
    return child.get();
  }
  // Checked before the child leaves its old parent, so a bad index throws with both trees
  // unchanged.
  if (index < 0 || index > numChildren()) {
    throw common::ArgumentOutOfRangeException("child index " + std::to_string(index));
  }
  if (child->parent_ != nullptr) child->parent_->RemoveChild(child.get());
  child->parent_ = this;
  Element* raw = child.get();
  children_.insert(children_.begin() + index, std::move(child));
  ChildrenChanged();
  return raw;
}

std::shared_ptr<Element> Component::RemoveChild(Element* child, bool dispose) {
  int index = GetChildIndex(child);
  if (index < 0) return nullptr;
  return RemoveChildAt(index, dispose);
}

std::shared_ptr<Element> Component::RemoveChildAt(int index, bool dispose) {
  if (index < 0 || index >= numChildren()) {
    throw common::ArgumentOutOfRangeException("child index " + std::to_string(index));
  }
  std::shared_ptr<Element> child = std::move(children_[static_cast<size_t>(index)]);
  children_.erase(children_.begin() + index);
  child->parent_ = nullptr;
  ChildrenChanged();
  // Disposal comes last, when the child is already out of the list, has no parent and the hook has
  // run.
  if (dispose) child->Dispose();
  return child;
}

void Component::RemoveChildren(bool dispose) {
  while (!children_.empty()) RemoveChildAt(numChildren() - 1, dispose);
}

Controller* Component::GetController(std::string_view name) const {
  return GetControllerShared(name).get();
}

std::shared_ptr<Controller> Component::GetControllerShared(std::string_view name) const {
  for (const auto& c : controllers_) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

void Component::AddController(std::shared_ptr<Controller> controller) {
  if (controller) controllers_.push_back(std::move(controller));
}

void Component::Dispose() {
  if (isDisposed()) return;
  // Holds a reference to this component until the end, as disposing children or clearing handlers
  // may release the last one elsewhere.
  std::shared_ptr<Element> self = shared_from_this();
  RemoveChildren(/*dispose=*/true);
  // Controllers stay in the list and may be shared outside, so their handlers are cleared here.
  for (auto& c : controllers_) c->onChanged.Clear();
  Element::Dispose();
}

}  // namespace ui
