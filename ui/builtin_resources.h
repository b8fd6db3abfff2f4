// BuiltinResources: files compiled into the application, found by resource
// name ("base/embed/ui/Hotupdate_fui.bytes"). The UI package loader falls
// back to them when the resource manager has nothing under that name, so
// the start-up screen exists before any module has been downloaded.
// Registering a name again replaces its bytes. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ui {

class BuiltinResources {
 public:
  static void Register(std::string name, std::string_view bytes);
  static std::optional<std::string_view> Find(std::string_view name);
};

}  // namespace ui
