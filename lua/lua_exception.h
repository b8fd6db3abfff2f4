// LuaException: a Lua error seen from C++. It carries the error value's text
// and, when the error was caught by the bridge's protected call, the Lua
// traceback of the place it was raised, so the log shows where a script failed.
#pragma once

#include <string>

#include "common/errors.h"

namespace lua {

class LuaException : public common::Exception {
 public:
  explicit LuaException(const std::string& message, std::string traceback = {})
      : common::Exception(message), traceback_(std::move(traceback)) {}
  const char* TypeName() const noexcept override { return "LuaException"; }
  // "stack traceback:\n..." or empty when none was captured.
  const std::string& traceback() const { return traceback_; }

 private:
  std::string traceback_;
};

}  // namespace lua
