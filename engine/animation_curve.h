// AnimationCurve: a curve of keyframes (time, value and the tangents on
// either side) evaluated with cubic Hermite segments between neighbouring
// keys, for eased animation in scripts. Before the first key the curve holds
// the first value, after the last key the last value; an empty curve is 0.
// Keys stay sorted by time (AddKey inserts in order). A plain value type.
#pragma once

#include <vector>

namespace engine {

struct Keyframe {
  float time = 0;
  float value = 0;
  float inTangent = 0;
  float outTangent = 0;
};

class AnimationCurve {
 public:
  AnimationCurve() = default;
  explicit AnimationCurve(std::vector<Keyframe> keys);

  const std::vector<Keyframe>& keys() const { return keys_; }
  int length() const { return static_cast<int>(keys_.size()); }
  // Inserts in time order; returns the new key's index.
  int AddKey(Keyframe key);
  float Evaluate(float time) const;

 private:
  std::vector<Keyframe> keys_;
};

}  // namespace engine
