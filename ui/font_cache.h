// FontCache: the fonts the UI has used, by name. A font not yet cached is
// asked of the font loader (the shell's resource manager, once it installs
// one) and kept when it comes. Clear() forgets every font, as a game restart
// requires; fonts already handed out stay valid for their holders. Main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/encoding.h"

namespace ui {

struct Font {
  std::string name;
  common::Bytes data;
};

class FontCache {
 public:
  using FontLoader = std::function<std::shared_ptr<const Font>(const std::string& name)>;

  static void SetFontLoader(FontLoader loader);
  static void RegisterFont(std::shared_ptr<const Font> font);
  // The cached font, else the loader's; null when neither has it.
  static std::shared_ptr<const Font> GetFont(const std::string& name);
  static size_t size();
  static void Clear();
};

}  // namespace ui
