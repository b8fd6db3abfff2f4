// Small UI trees built in code for tests: an element of type T named and
// placed in its parent.
#pragma once

#include <memory>
#include <string>

#include "ui/component.h"

namespace engine_test {

template <class T>
T* AddElement(ui::Component& parent, const std::string& name, float x, float y, float w, float h) {
  auto element = std::make_shared<T>();
  element->set_name(name);
  element->SetXY(x, y);
  element->SetSize(w, h);
  parent.AddChild(element);
  return element.get();
}

}  // namespace engine_test
