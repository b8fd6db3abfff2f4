/*
 * Converts style text to values, answering nullopt for text it does not recognise instead of
 * throwing.
 */
#include "ui/style.h"

namespace ui {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<engine::Color> Style::ParseColor(std::string_view text) {
  // The size test comes first, so text[0] is not read from an empty view.
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  float channels[4] = {0, 0, 0, 1};
  // Seven characters give i = 0..2 and leave alpha at 1; nine give 0..3, filling channels exactly.
  // "#FF8000" yields 1, 128/255, 0, 1.
  for (size_t i = 0; i * 2 + 1 < text.size(); ++i) {
    int hi = HexDigit(text[1 + i * 2]);
    int lo = HexDigit(text[2 + i * 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    channels[i] = static_cast<float>(hi * 16 + lo) / 255.0f;
  }
  return engine::Color{channels[0], channels[1], channels[2], channels[3]};
}

std::optional<TextAlign> Style::ParseAlign(std::string_view text) {
  if (text == "left") return TextAlign::Left;
  if (text == "center") return TextAlign::Center;
  if (text == "right") return TextAlign::Right;
  return std::nullopt;
}

}  // namespace ui
