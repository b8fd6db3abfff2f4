// Checks of a release's Lua files made before anything is packed: each
// file compiles (LuaJIT's parser, the program is not run), and each
// `require` of a literal module name finds a Lua file of the release or a
// library the client has built in.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "layout/module_layout.h"

namespace roomshell::release {

// A `require "name"` (or require("name"), require 'name') in Lua source,
// outside comments, with its line.
struct StaticRequire {
  std::string module;
  int line = 0;
};
std::vector<StaticRequire> StaticRequires(std::string_view source);

// The Lua file a module name is read from ("game.title" ->
// "game/title.lua"); empty for a name that cannot be one.
std::string RequiredFileName(const std::string& module);

// Whether `module` is a library the client provides without a Lua file:
// LuaJIT's own (string, table, jit.*, ffi, ...) and the client's (cjson,
// cjson.safe, lpeg, mime.core, pb, struct).
bool IsBuiltinModule(const std::string& module);

// Compiles every Lua file of `content` and looks up its literal requires
// in `release_lua` (the Lua file names of the whole release). Throws
// InvalidDataException naming the source file and line: its compile
// message ("<file>:<line>: <message>") or the module no file provides.
// `shown` turns a source path into the name the message uses.
void CheckLua(const ModuleContent& content, const std::set<std::string, std::less<>>& release_lua,
              const std::function<std::string(const std::filesystem::path&)>& shown);

}  // namespace roomshell::release
