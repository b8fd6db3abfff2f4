// VelAnimationCurve: an asset holding one engine animation curve, so that
// curves edited as assets can be read (and replaced) by Lua. A new one holds
// the ease-in-out curve from (0, 0) to (1, 1): keys (time 0, value 0,
// in-tangent 0, out-tangent 1) and (time 1, value 1, in-tangent 1,
// out-tangent 0). Two handles are equal when they denote the same asset.
#pragma once

#include "engine/animation_curve.h"

namespace roomshell {

class VelAnimationCurve {
 public:
  VelAnimationCurve();

  engine::AnimationCurve animationCurve;
};

}  // namespace roomshell
