// Style: how an element looks when it is drawn, from the package's style
// properties (docs/ui-toolkit.md, "Style properties"). Every field is
// optional; what an absent one means is the drawing rule's default for
// that kind of element.
//
// ParseColor reads "#RRGGBB" or "#RRGGBBAA" (hex digits, either case) and
// answers none for anything else. The `image` texture is resolved when the
// object is created (Package), so drawing never loads anything. Main
// thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/texture.h"

namespace ui {

enum class TextAlign { Left, Center, Right };

struct Style {
  // Text and title colour; a slider's filled part.
  std::optional<engine::Color> color;
  // The box behind the element: a component's, a button's face, a
  // slider's track, a text field's or list's box.
  std::optional<engine::Color> background;
  // Text height in pixels.
  std::optional<float> fontSize;
  std::optional<TextAlign> align;
  // Corner radius of the background, button face or slider track.
  std::optional<float> radius;
  // The path the `image` came from, and the texture it named (null when
  // it could not be loaded).
  std::string imagePath;
  std::shared_ptr<const engine::Texture> image;

  static std::optional<engine::Color> ParseColor(std::string_view text);
  static std::optional<TextAlign> ParseAlign(std::string_view text);
};

}  // namespace ui
