// The script API as a game's Lua program sees it, read from the bindings:
// every family ScriptApi::BindAll binds in the shell (RegisterShellScriptApi
// included), bound into a Lua state of its own, and the annotation files
// for the Lua language server written from that census (lua/lua_census.h).
// `roomshell-release stubs` writes them to docs/lua-stubs/; a test compares
// the shipped files with them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lua/lua_census.h"

namespace roomshell {

std::vector<lua::CensusClass> ScriptApiCensus();
// File name -> text.
std::map<std::string, std::string> ScriptApiStubs();

}  // namespace roomshell
