#include "app/vel_animation_curve.h"

VelAnimationCurve::VelAnimationCurve()
    : animationCurve({engine::Keyframe{0, 0, 0, 1}, engine::Keyframe{1, 1, 1, 0}}) {}
