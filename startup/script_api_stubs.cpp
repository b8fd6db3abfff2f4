/*
 * Registers the shell's bindings before BindAll so they reach a temporary Lua state, whose census
 * then yields the stub texts.
 */
#include "startup/script_api_stubs.h"

#include "app/script_api.h"
#include "lua/lua_state.h"
#include "startup/shell_services.h"

namespace roomshell {

std::vector<lua::CensusClass> ScriptApiCensus() {
  RegisterShellScriptApi();
  lua::LuaState state;
  ScriptApi::BindAll(state);
  return lua::Census(state);
}

std::map<std::string, std::string> ScriptApiStubs() { return lua::LuaLsStubs(ScriptApiCensus()); }

}  // namespace roomshell
