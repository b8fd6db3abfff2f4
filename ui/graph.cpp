/*
 * Swaps the native object or picture that a graph shows, counting the change, and releases both on
 * disposal.
 */
#include "ui/graph.h"

#include "ui/change_counter.h"

namespace ui {

void Graph::SetNativeObject(std::shared_ptr<EngineObjectWrapper> wrapper) {
  native_ = std::move(wrapper);
  ChangeCounter::Note();
}

void Graph::SetTexture(std::shared_ptr<const engine::Texture> texture) {
  if (texture == texture_) return;
  texture_ = std::move(texture);
  ChangeCounter::Note();
}

void Graph::Dispose() {
  native_.reset();
  texture_.reset();
  Element::Dispose();
}

}  // namespace ui
