// Graph: a placeholder element that can show an engine object inside the UI
// (a template copied from an asset, wrapped in EngineObjectWrapper). Setting
// a native object replaces the previous one; callers that must keep the
// first object check nativeObject() first. Main thread only.
#pragma once

#include <memory>

#include "ui/element.h"

namespace engine {
class GameObject;
}

namespace ui {

// An engine scene object shown inside the UI. Holds it strongly.
class EngineObjectWrapper {
 public:
  explicit EngineObjectWrapper(std::shared_ptr<engine::GameObject> object)
      : object_(std::move(object)) {}
  const std::shared_ptr<engine::GameObject>& wrapTarget() const { return object_; }

 private:
  std::shared_ptr<engine::GameObject> object_;
};

class Graph : public Element {
 public:
  const std::shared_ptr<EngineObjectWrapper>& nativeObject() const { return native_; }
  void SetNativeObject(std::shared_ptr<EngineObjectWrapper> wrapper) {
    native_ = std::move(wrapper);
  }

  void Dispose() override {
    native_.reset();
    Element::Dispose();
  }

 private:
  std::shared_ptr<EngineObjectWrapper> native_;
};

}  // namespace ui
