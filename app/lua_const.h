// LuaConst: the Lua host's static settings. Scripts and the shell may change
// every one of them; the directories are derived from the engine's paths the
// first time they are read (so they need a live engine then) unless set
// before.
//
//   osDir            "Android", the platform word
//   luaResDir        "<persistent data>/<osDir>/Pack/lua", where module
//                    sources are listed for GameApplication.UnExtendLua
//   zbsDir           luaResDir + "/mobdebug/" (the remote debugger's folder)
//   luaDir           "<editor project folder>/../lua_probject", read only by
//                    the bridge's default loader in editor mode
//   openLuaSocket    false; forced to false when the libraries are opened
//   openLuaDebugger  false
//
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace roomshell {

class LuaConst {
 public:
  static inline std::string osDir = "Android";
  static inline bool openLuaSocket = false;
  static inline bool openLuaDebugger = false;

  static const std::string& luaResDir();
  static void set_luaResDir(std::string dir) { _luaResDir = std::move(dir); }
  static const std::string& zbsDir();
  static void set_zbsDir(std::string dir) { _zbsDir = std::move(dir); }
  static const std::string& luaDir();
  static void set_luaDir(std::string dir) { _luaDir = std::move(dir); }

  // The editor project folder of an engine data path: "\" made "/", then
  // cut before the first "/Library/VP/", else before the last "/Assets",
  // else the whole path.
  static std::string ProjectFolder(std::string_view data_path);

  // Forgets the derived directories (the next read derives them again).
  static void Reset();

 private:
  static inline std::optional<std::string> _luaResDir;
  static inline std::optional<std::string> _zbsDir;
  static inline std::optional<std::string> _luaDir;
};

}  // namespace roomshell
