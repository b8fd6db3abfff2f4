// Graph: a placeholder element that shows a picture (a Texture, drawn
// scaled into its box) or an engine object inside the UI (a template
// copied from an asset, wrapped in EngineObjectWrapper). Setting a native
// object replaces the previous one; callers that must keep the first
// object check nativeObject() first. The texture is the package's `image`
// unless code sets another. Main thread only.
#pragma once

#include <memory>

#include "ui/element.h"

namespace engine {
class GameObject;
class Texture;
}  // namespace engine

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
  void SetNativeObject(std::shared_ptr<EngineObjectWrapper> wrapper);

  // The picture drawn into the box; null: nothing but the background.
  const std::shared_ptr<const engine::Texture>& texture() const { return texture_; }
  void SetTexture(std::shared_ptr<const engine::Texture> texture);

  void Dispose() override;

 private:
  std::shared_ptr<EngineObjectWrapper> native_;
  std::shared_ptr<const engine::Texture> texture_;
};

}  // namespace ui
