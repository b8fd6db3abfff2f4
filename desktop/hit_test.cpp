/*
 * Finds the element under a point with one depth-first search, shared by three entry points that
 * differ in which elements count and whether disabled ones are skipped. The root's position, then
 * each child's, is subtracted on the way down, so every box test uses the element's own
 * coordinates.
 */
#include "desktop/hit_test.h"

namespace desktop {
namespace {

// Half-open: at width 100, x = 99.9 is inside and 100 is not, so touching neighbours share no
// point.
bool Inside(const ui::Element& e, float x, float y) {
  return x >= 0 && y >= 0 && x < e.width() && y < e.height();
}

// (x, y) is in `element`'s own coordinates. Returns the topmost element
// under it, within `element` and its descendants, for which `wanted` holds.
template <class Wanted>
ui::Element* Topmost(ui::Element& element, float x, float y, const Wanted& wanted,
                     bool enabled_only = true) {
  if (!element.IsShown() || (enabled_only && !element.enabled()) || !Inside(element, x, y))
    return nullptr;
  if (ui::Component* com = element.asCom()) {
    const auto& children = com->children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      ui::Element& child = **it;
      if (ui::Element* hit = Topmost(child, x - child.x(), y - child.y(), wanted, enabled_only))
        return hit;
    }
  }
  // Asked only after the children gave no hit, so a button nested in another wins over the outer
  // one.
  return wanted(element) ? &element : nullptr;
}

}  // namespace

ui::Button* ButtonAt(ui::Component& root, float x, float y) {
  ui::Element* hit = Topmost(root, x - root.x(), y - root.y(),
                             [](ui::Element& e) { return e.asButton() != nullptr; });
  return hit != nullptr ? hit->asButton() : nullptr;
}

ui::List* ListAt(ui::Component& root, float x, float y) {
  ui::Element* hit = Topmost(root, x - root.x(), y - root.y(),
                             [](ui::Element& e) { return e.asList() != nullptr; });
  return hit != nullptr ? hit->asList() : nullptr;
}

ui::Element* ElementAt(ui::Component& root, float x, float y) {
  // The root itself never counts, so a point over nothing else gives null.
  ui::Element* hit = Topmost(
      root, x - root.x(), y - root.y(), [&root](ui::Element& e) { return &e != &root; },
      /*enabled_only=*/false);
  return hit;
}

}  // namespace desktop
