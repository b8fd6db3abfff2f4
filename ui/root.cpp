/*
 * Builds the root on the first Instance call, already named and sized when the caller receives it.
 */
#include "ui/root.h"

#include <memory>

namespace ui {

Root& Root::Instance() {
  static const std::shared_ptr<Root> root = [] {
    auto r = std::make_shared<Root>();
    r->set_name("Root");
    r->SetSize(kDefaultWidth, kDefaultHeight);
    return r;
  }();
  return *root;
}

}  // namespace ui
