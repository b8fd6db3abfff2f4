// Hit testing: which element of the UI tree a pointer at a point of the
// root's coordinates lands on, the way the tree is drawn.
//
// The tree is searched from the top of the drawing order down: a component's
// children above it, later children above earlier ones, each child placed at
// its x/y inside its parent. A point outside an element's box reaches none of
// its children (they are clipped to it). Elements that are hidden (their own
// flag or their showOn page) are not there for the pointer, nor is anything
// inside them; disabled elements neither, so a press on a disabled button
// goes to whatever lies beneath it. Only elements of the kind asked for
// count: a plain component covering the screen does not stop a press on a
// button beneath it. Main thread only, like the tree.
#pragma once

#include "ui/button.h"
#include "ui/component.h"
#include "ui/list.h"

namespace desktop {

// The topmost shown, enabled button under (x, y); null when there is none.
ui::Button* ButtonAt(ui::Component& root, float x, float y);
// The topmost shown, enabled list under (x, y); null when there is none.
ui::List* ListAt(ui::Component& root, float x, float y);
// The topmost shown element of any kind under (x, y), disabled ones too
// (what the inspector outlines); null when there is none.
ui::Element* ElementAt(ui::Component& root, float x, float y);

}  // namespace desktop
