// A real Lua state with the whole script API bound (every family registered
// so far), and the ways tests drive it: run a chunk, read an expression as
// text, catch the error a chunk raises.
#pragma once

#include <memory>
#include <string>

#include "app/script_api.h"
#include "lua/lua_exception.h"
#include "lua/lua_state.h"

namespace roomshell {

class ScriptHarness {
 public:
  ScriptHarness() : lua_(std::make_unique<lua::LuaState>()) { ScriptApi::BindAll(*lua_); }

  lua::LuaState& state() { return *lua_; }
  void Run(const std::string& code) { lua_->DoString(code); }
  // tostring() of the expression's value.
  std::string Eval(const std::string& expression) {
    Run("function __eval() return tostring(" + expression + ") end");
    return lua_->GetFunction("__eval").Invoke<std::string>();
  }
  // The message of the error the chunk raises; "" when it raises none.
  std::string ErrorOf(const std::string& code) {
    try {
      Run(code);
    } catch (const lua::LuaException& e) {
      return e.what();
    }
    return "";
  }

 private:
  std::unique_ptr<lua::LuaState> lua_;
};

}  // namespace roomshell
