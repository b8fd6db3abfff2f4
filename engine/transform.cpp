/*
 * Keeps both ends of the parent/child link in step and filters out destroyed objects whenever the
 * links are read.
 */
#include "engine/transform.h"

#include <algorithm>

namespace engine {

std::shared_ptr<Transform> Transform::parent() const {
  auto p = parent_.lock();
  return (p && !p->IsDestroyed()) ? p : nullptr;
}

void Transform::SetParent(const std::shared_ptr<Transform>& parent) {
  if (auto old = parent_.lock()) {
    // The same sweep drops links to children that no longer exist, so the old parent's list does
    // not keep growing.
    std::erase_if(old->children_, [this](const std::weak_ptr<Transform>& c) {
      auto child = c.lock();
      return !child || child.get() == this;
    });
  }
  parent_ = parent;
  if (parent) parent->children_.push_back(std::static_pointer_cast<Transform>(shared_from_this()));
}

std::vector<std::shared_ptr<Transform>> Transform::children() const {
  std::vector<std::shared_ptr<Transform>> out;
  for (const auto& c : children_) {
    if (auto child = c.lock(); child && !child->IsDestroyed()) out.push_back(std::move(child));
  }
  return out;
}

}  // namespace engine
