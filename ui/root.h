// Root: the one top-level component of the UI, sized like the screen.
// Everything shown is a descendant of it; its children are ordered bottom
// (index 0) to top. Resizing it resizes every element that holds a size
// relation to it. Main thread only.
#pragma once

#include "ui/component.h"

namespace ui {

class Root : public Component {
 public:
  static constexpr float kDefaultWidth = 1280;
  static constexpr float kDefaultHeight = 720;

  static Root& Instance();

  // Disposing the root only empties it: the root itself lives on.
  void Dispose() override { RemoveChildren(/*dispose=*/true); }
};

}  // namespace ui
