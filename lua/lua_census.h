// The census of a Lua state's bindings: every class bound into it with its
// members, their kinds and the Lua types of each overload, read from the
// registrations themselves (lua_class.h). The script API's annotation files
// for the Lua language server (docs/lua-stubs/) are written from it, and the
// tests compare it with the shipped files and with the list of members the
// API must have.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lua {

class LuaState;

struct CensusMember {
  enum class Kind {
    Constructor,     // New(...)
    Function,        // obj:Name(...) or Class.Name(...): overloads tell which
    Property,        // obj.name, read and written
    ReadOnly,        // obj.name, read only
    StaticProperty,  // Class.name, read and written
    StaticReadOnly,  // Class.name, read only
  };
  // One overload: Lua types as annotations spell them ("string",
  // "integer|nil", "ui.Element", "fun(arg1: integer)"), none known for a
  // function that reads its own arguments.
  struct Overload {
    bool known = false;
    bool method = false;  // its first parameter is the object (obj:Name)
    std::vector<std::string> params;
    std::vector<std::string> results;
  };
  std::string name;
  Kind kind = Kind::Function;
  std::vector<Overload> overloads;  // functions and constructors
  std::string type;                 // properties: the getter's type
};

struct CensusClass {
  std::string path;                   // "nimbra.host.LuaNetClient"
  std::string parent;                 // the bound base class's path, or empty
  std::vector<CensusMember> members;  // sorted by name
};

// Every bound class of `state` (sorted by path) but the bridge's own.
std::vector<CensusClass> Census(const LuaState& state);

// "Class.member" for every member of the census.
std::vector<std::string> MemberNames(const std::vector<CensusClass>& census);

// How every annotation file begins (so that a file of an earlier run can be
// told from one written by hand).
inline constexpr std::string_view kLuaLsStubsHeader =
    "---@meta\n"
    "-- The script API's classes as roomshell binds them: written by\n"
    "-- `roomshell-release stubs` from the bindings, not by hand.\n";

// The annotation files (for lua-language-server's "---@meta" libraries) of
// the census: file name -> text. One file per top-level table ("ui.lua",
// "engine.lua", "nimbra.lua"), the global classes in "globals.lua".
std::map<std::string, std::string> LuaLsStubs(const std::vector<CensusClass>& census);

}  // namespace lua
