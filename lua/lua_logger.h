// The bridge's logger: the three levels the shell logs Lua-side messages at
// (plain, warning, error), written to the engine's log. Lua's `print` and
// the errors of protected calls (with their traceback) come through here.
#pragma once

#include <string_view>

namespace lua {

class Logger {
 public:
  static void Log(std::string_view text);
  static void LogWarning(std::string_view text);
  static void LogError(std::string_view text);
};

}  // namespace lua
