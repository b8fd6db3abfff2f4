// UiRenderer: draws the visible tree under ui::Root into the engine's
// screen (engine::Screen::framebuffer()) with cairo, and its texts with
// pango over fontconfig (kFontFamily covers Chinese and Latin alike).
//
// RenderIfChanged() draws only when something the picture depends on moved
// since its last drawing: ui::ChangeCounter, the screen's size, the
// framebuffer's version (someone else wrote to it) or the pixels of a
// texture it drew (Texture::applyCount). Otherwise it touches nothing, so
// an unchanged screen costs a few comparisons. After drawing it calls
// Screen::MarkFramebufferChanged(), which is what windows and captures
// watch.
//
// The drawing rules (order, clipping, what each kind of element looks
// like, the style defaults) are in docs/ui-toolkit.md, "Drawing". The root
// is drawn at the screen's origin, stretched by screen size / root size on
// each axis (1 when they match): an element's screen rectangle is its
// position in the tree summed over its ancestors, times that scale.
//
// Needs no display. Main thread only.
#pragma once

#include <cstdint>
#include <memory>

namespace engine {
class Engine;
}

namespace ui {
class Component;
}

namespace render {

class UiRenderer {
 public:
  static constexpr const char* kFontFamily = "WenQuanYi Micro Hei";

  UiRenderer();
  ~UiRenderer();
  UiRenderer(const UiRenderer&) = delete;
  UiRenderer& operator=(const UiRenderer&) = delete;

  // True when it drew.
  bool RenderIfChanged();
  // Draws the whole screen whether or not anything changed.
  void Render();
  bool NeedsRedraw() const;
  // How many times it has drawn.
  std::uint64_t drawCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A tree drawn over the root's, in the root's coordinates, by every
// renderer (null: none). It is no child of the root: the game's program and
// the pointer never reach it. The development tools draw their badge, error
// screen and inspector with it.
void SetOverlay(std::shared_ptr<ui::Component> overlay);

// Makes `engine` draw the UI at the end of every frame in which it changed
// (Engine::SetFrameDrawer with a renderer of its own). The application
// host calls it on awake, so the shell and every test that runs it draw.
void InstallUiRenderer(engine::Engine& engine);

}  // namespace render
