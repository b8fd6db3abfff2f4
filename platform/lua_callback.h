// LuaOnce: a Lua function reference as the one-shot callback the platform
// services take. It is present while the reference is, and the reference is
// released right after its one call (made in protected mode: a Lua error is
// logged and goes no further). For the script API bindings of this folder.
#pragma once

#include <utility>

#include "lua/lua_function.h"
#include "platform/callback.h"

namespace roomshell {

template <class... A>
Callback<A...> LuaOnce(lua::LuaFunction fn) {
  if (!fn) return {};
  return Callback<A...>(
      [fn](A... args) {
        lua::LuaFunction call = fn;
        call.Call(args...);
        call.Release();
      },
      [fn] { return fn.IsPresent(); });
}

}  // namespace roomshell
