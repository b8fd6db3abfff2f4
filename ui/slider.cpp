/*
 * Keeps value_ between min_ and max_: SetRange stores the new bounds, then passes the current
 * value through set_value, which clamps it and reports a change.
 */
#include "ui/slider.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "ui/change_counter.h"

namespace ui {

void Slider::SetRange(double min, double max) {
  if (!std::isfinite(min) || !std::isfinite(max) || min > max) {
    throw common::ArgumentException("slider range must be finite with min <= max");
  }
  if (min != min_ || max != max_) ChangeCounter::Note();
  min_ = min;
  max_ = max;
  // With value 80, a new range of 0..50 gives 50 and fires onChanged; value 30 stays and fires
  // nothing.
  set_value(value_);
}

void Slider::set_value(double value) {
  if (std::isnan(value)) return;
  value = std::clamp(value, min_, max_);
  if (value == value_) return;
  value_ = value;
  ChangeCounter::Note();
  EventContext context{this, {}};
  onChanged.Call(context);
}

void Slider::Dispose() {
  onChanged.Clear();
  Component::Dispose();
}

}  // namespace ui
