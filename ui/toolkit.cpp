/*
 * Resets the toolkit's shared state in one pass, emptying the root before the packages go.
 */
#include "ui/toolkit.h"

#include "ui/font_cache.h"
#include "ui/package.h"
#include "ui/root.h"
#include "ui/ui_sound.h"

namespace ui {

void Toolkit::Reset() {
  Root& root = Root::Instance();
  root.RemoveChildren(/*dispose=*/true);
  root.SetSize(Root::kDefaultWidth, Root::kDefaultHeight);
  // Must precede RemoveAllPackages, which would otherwise call the hook for each package.
  Package::SetUnloadHook(nullptr);
  Package::RemoveAllPackages();
  Package::SetResourceLoader(nullptr);
  Package::SetImageLoader(nullptr);
  FontCache::SetFontLoader(nullptr);
  FontCache::Clear();
  UiSound::SetVolume(1);
}

}  // namespace ui
