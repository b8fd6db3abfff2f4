/*
 * Serves fonts by name from one process-wide map and falls back on the installed loader on a miss.
 */
#include "ui/font_cache.h"

#include <map>

namespace ui {

namespace {
struct Cache {
  std::map<std::string, std::shared_ptr<const Font>> fonts;
  FontCache::FontLoader loader;
};
Cache& TheCache() {
  static Cache cache;
  return cache;
}
}  // namespace

void FontCache::SetFontLoader(FontLoader loader) { TheCache().loader = std::move(loader); }

void FontCache::RegisterFont(std::shared_ptr<const Font> font) {
  if (font) TheCache().fonts[font->name] = std::move(font);
}

std::shared_ptr<const Font> FontCache::GetFont(const std::string& name) {
  Cache& cache = TheCache();
  if (auto it = cache.fonts.find(name); it != cache.fonts.end()) return it->second;
  if (!cache.loader) return nullptr;
  std::shared_ptr<const Font> font = cache.loader(name);
  // Kept under the requested name, even if font->name differs. A null result is not kept, so the
  // next call asks the loader again.
  if (font) cache.fonts[name] = font;
  return font;
}

size_t FontCache::size() { return TheCache().fonts.size(); }

void FontCache::Clear() { TheCache().fonts.clear(); }

}  // namespace ui
