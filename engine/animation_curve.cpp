/*
 * Evaluate finds the two keys around a time by binary search and blends their values and tangents
 * with cubic Hermite weights. The search relies on keys_ being sorted, which the constructor and
 * AddKey both maintain.
 */
#include "engine/animation_curve.h"

#include <algorithm>

namespace engine {

namespace {

bool Earlier(const Keyframe& a, const Keyframe& b) { return a.time < b.time; }

}  // namespace

AnimationCurve::AnimationCurve(std::vector<Keyframe> keys) : keys_(std::move(keys)) {
  std::stable_sort(keys_.begin(), keys_.end(), Earlier);
}

int AnimationCurve::AddKey(Keyframe key) {
  // A key whose time is already present goes behind the existing ones, matching the stable sort in
  // the constructor.
  auto at = std::upper_bound(keys_.begin(), keys_.end(), key, Earlier);
  return static_cast<int>(keys_.insert(at, key) - keys_.begin());
}

float AnimationCurve::Evaluate(float time) const {
  if (keys_.empty()) return 0;
  if (time <= keys_.front().time) return keys_.front().value;
  if (time >= keys_.back().time) return keys_.back().value;
  Keyframe probe;
  probe.time = time;
  auto next = std::upper_bound(keys_.begin(), keys_.end(), probe, Earlier);
  const Keyframe& a = *(next - 1);
  const Keyframe& b = *next;
  const float span = b.time - a.time;
  if (span <= 0) return b.value;
  const float t = (time - a.time) / span;
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float h00 = 2 * t3 - 3 * t2 + 1;
  const float h10 = t3 - 2 * t2 + t;
  const float h01 = -2 * t3 + 3 * t2;
  const float h11 = t3 - t2;
  // Tangents are slopes per unit of time, so span scales them to the 0..1 range of t. With flat
  // tangents, keys (0, 0) and (2, 10) at time 1 give t = 0.5, h01 = 0.5 and the result 5.
  return h00 * a.value + h10 * span * a.outTangent + h01 * b.value + h11 * span * b.inTangent;
}

}  // namespace engine
