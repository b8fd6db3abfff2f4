// Transform: where a scene object sits relative to its parent (local
// position, rotation and scale) and the parent/child links of a hierarchy,
// such as the objects copied from a prefab.
//
// Links are weak both ways: the scene owns the objects, and a destroyed
// child or parent simply drops out of the hierarchy. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include "engine/component.h"

namespace engine {

struct Vector3 {
  float x = 0, y = 0, z = 0;
  bool operator==(const Vector3&) const = default;
};

struct Quaternion {
  float x = 0, y = 0, z = 0, w = 1;
  bool operator==(const Quaternion&) const = default;
  static constexpr Quaternion identity() { return {0, 0, 0, 1}; }
};

class Transform : public Component {
 public:
  Vector3 localPosition;
  Quaternion localRotation = Quaternion::identity();
  Vector3 localScale{1, 1, 1};

  // Null for a root or when the parent is gone.
  std::shared_ptr<Transform> parent() const;
  // Moves this transform under `parent` (null: makes it a root), keeping
  // its local values.
  void SetParent(const std::shared_ptr<Transform>& parent);
  // The live children, in the order they were added.
  std::vector<std::shared_ptr<Transform>> children() const;

 private:
  std::weak_ptr<Transform> parent_;
  std::vector<std::weak_ptr<Transform>> children_;
};

}  // namespace engine
