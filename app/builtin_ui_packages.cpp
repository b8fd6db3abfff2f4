/*
 * Registers each file of the embedded table under its own name, as a view of the compiled-in bytes
 * built without copying them.
 */
#include "app/builtin_ui_packages.h"

#include <string_view>

#include "app/embedded_file.h"
#include "ui/builtin_resources.h"

namespace roomshell {

void RegisterBuiltinUiPackages() {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const EmbeddedFile& file = kEmbeddedFiles[i];
    ui::BuiltinResources::Register(
        file.name, std::string_view(reinterpret_cast<const char*>(file.data), file.size));
  }
}

}  // namespace roomshell
