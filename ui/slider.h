// Slider: a component showing a value between min and max (a progress bar).
// The value is kept inside the range: a value set outside it is clamped,
// and changing the range clamps the current value. Changing the value fires
// onChanged. Main thread only.
#pragma once

#include "ui/component.h"
#include "ui/event_listener.h"

namespace ui {

class Slider : public Component {
 public:
  double min() const { return min_; }
  double max() const { return max_; }
  double value() const { return value_; }
  // Throws ArgumentException when min > max or either is not finite.
  void SetRange(double min, double max);
  // A value that is not a number leaves the slider as it is.
  void set_value(double value);

  EventListener onChanged;

  void Dispose() override;

 private:
  double min_ = 0;
  double max_ = 100;
  double value_ = 0;
};

}  // namespace ui
