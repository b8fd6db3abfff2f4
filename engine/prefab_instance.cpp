/*
 * Builds scene objects from a prefab's JSON tree in two passes. The first flattens the tree into a
 * list, validating each transform on the way; the second walks that list, creating objects and
 * linking each to its parent by index. The list holds pointers into the prefab's JSON, so the
 * prefab must stay unchanged until Instantiate returns.
 */
#include "engine/prefab_instance.h"

#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "engine/transform.h"

namespace engine {
namespace {

// Reads the node's member `key` as `n` finite numbers into `out`.
bool ReadFloats(const common::Json& node, const char* key, size_t n, float* out) {
  // A missing or null member returns false and leaves `out` alone, so the caller's default stands;
  // a present but malformed one throws.
  const common::Json* v = node.Find(key);
  if (v == nullptr || v->IsNull()) return false;
  if (!v->IsArray() || v->AsArray().size() != n)
    throw common::InvalidDataException(std::string("Prefab node ") + key + " must be an array of " +
                                       std::to_string(n) + " numbers");
  for (size_t i = 0; i < n; ++i) {
    const common::Json& item = v->AsArray()[i];
    if (!item.IsNumber())
      throw common::InvalidDataException(std::string("Prefab node ") + key + " must hold numbers");
    out[i] = static_cast<float>(item.AsDouble());
  }
  return true;
}

struct NodeTransform {
  Vector3 position;
  Quaternion rotation = Quaternion::identity();
  Vector3 scale{1, 1, 1};
};

NodeTransform ReadTransform(const common::Json& node) {
  NodeTransform t;
  // Sized for the rotation, the longest of the three.
  float v[4];
  if (ReadFloats(node, "position", 3, v)) t.position = {v[0], v[1], v[2]};
  if (ReadFloats(node, "rotation", 4, v)) t.rotation = {v[0], v[1], v[2], v[3]};
  if (ReadFloats(node, "scale", 3, v)) t.scale = {v[0], v[1], v[2]};
  return t;
}

}  // namespace

std::shared_ptr<GameObject> Instantiate(const Prefab& prefab) {
  if (prefab.IsUnloaded())
    throw common::InvalidDataException("Prefab " + prefab.name() + " is unloaded");
  struct Pending {
    const common::Json* node;
    size_t parent;  // index into `plan`, or npos for the root
    NodeTransform transform;
  };
  // Everything is read first, so a bad node creates no objects.
  std::vector<Pending> plan;
  plan.push_back({&prefab.root(), std::string::npos, ReadTransform(prefab.root())});
  // The list grows while it is walked, so this goes by index: push_back may move the elements and
  // would invalidate iterators. The result is breadth-first. A root with children A and B, and C
  // under A, gives root, A, B, C with parents npos, 0, 0, 1.
  for (size_t i = 0; i < plan.size(); ++i) {
    // A "children" member that is not an array is treated as no children.
    if (const common::Json* children = plan[i].node->Find("children");
        children && children->IsArray()) {
      for (const common::Json& child : children->AsArray())
        plan.push_back({&child, i, ReadTransform(child)});
    }
  }
  std::vector<std::shared_ptr<Transform>> made;
  made.reserve(plan.size());
  std::shared_ptr<GameObject> root;
  for (const Pending& p : plan) {
    const common::Json* name = p.node->Find("name");
    std::string object_name = (name && name->IsString()) ? name->AsString() : "GameObject";
    if (p.parent == std::string::npos) object_name += "(Clone)";
    auto object = GameObject::Create(std::move(object_name));
    auto transform = object->AddComponent<Transform>();
    transform->localPosition = p.transform.position;
    transform->localRotation = p.transform.rotation;
    transform->localScale = p.transform.scale;
    // A parent precedes its children in the plan, so its transform is already in `made`, which
    // shares the plan's indices.
    if (p.parent != std::string::npos) transform->SetParent(made[p.parent]);
    made.push_back(std::move(transform));
    // The first entry is the root, so later objects leave this alone.
    if (!root) root = std::move(object);
  }
  return root;
}

}  // namespace engine
