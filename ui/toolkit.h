// Toolkit::Reset: returns the whole UI toolkit to its state at process
// start: the root emptied (its children disposed) and back at its default
// size, every package removed (without calling the unload hook), no
// resource loader, image loader, unload hook or font loader, an empty font cache, and the
// global UI sound volume back at 1. The built-in resources stay. For the
// end of an engine's life and for tests. Main thread only.
#pragma once

namespace ui {

class Toolkit {
 public:
  static void Reset();
};

}  // namespace ui
