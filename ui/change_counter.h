// ChangeCounter: one process-wide count of the UI changes that alter what
// the screen shows: the tree (children added, removed or reordered),
// positions and sizes, visibility and page conditions, a controller's
// page, texts, titles, slider values and ranges, a list's scroll offset, a
// button's pressed state, a graph's texture and every element's style.
//
// Whoever draws the tree compares value() with the value it drew and does
// nothing while they are equal, so an unchanged screen costs one load.
// Changes that leave a value as it was (the same text set again) do not
// count. Main thread only, like the rest of the toolkit.
#pragma once

#include <cstdint>

namespace ui {

class ChangeCounter {
 public:
  static std::uint64_t value() { return value_; }
  static void Note() { ++value_; }

 private:
  static inline std::uint64_t value_ = 0;
};

}  // namespace ui
