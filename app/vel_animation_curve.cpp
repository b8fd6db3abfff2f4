/*
 * Gives each new asset its starting curve of two keys.
 */
#include "app/vel_animation_curve.h"

namespace roomshell {

VelAnimationCurve::VelAnimationCurve()
    : animationCurve({engine::Keyframe{0, 0, 0, 1}, engine::Keyframe{1, 1, 1, 0}}) {}

}  // namespace roomshell
