// Instantiate: copies a prefab (an object tree from an asset bundle) into
// the scene. Every node becomes a scene object named after the node's
// "name" ("GameObject" when it has none; the root gets the suffix
// "(Clone)") carrying a Transform linked to its parent's. A node may give
// its local transform: "position" and "scale" as [x, y, z] and "rotation"
// as the quaternion [x, y, z, w]; missing ones are the identity values.
//
// Throws InvalidDataException, before anything is created, for a transform
// value of the wrong shape and for an unloaded prefab. Deep trees are
// walked without recursion. Main thread only.
#pragma once

#include <memory>

#include "engine/asset_bundle_assets.h"
#include "engine/game_object.h"

namespace engine {

std::shared_ptr<GameObject> Instantiate(const Prefab& prefab);

}  // namespace engine
