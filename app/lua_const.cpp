/*
 * Derives each directory on first read and caches it, so a later change of osDir shows only after
 * Reset, which also drops directories that were set by hand.
 */
#include "app/lua_const.h"

#include <algorithm>

#include "engine/paths.h"

namespace roomshell {

const std::string& LuaConst::luaResDir() {
  if (!_luaResDir) _luaResDir = engine::Paths::persistentDataPath() + "/" + osDir + "/Pack/lua";
  return *_luaResDir;
}

const std::string& LuaConst::zbsDir() {
  if (!_zbsDir) _zbsDir = luaResDir() + "/mobdebug/";
  return *_zbsDir;
}

const std::string& LuaConst::luaDir() {
  if (!_luaDir) _luaDir = ProjectFolder(engine::Paths::dataPath()) + "/../lua_probject";
  return *_luaDir;
}

// "C:\work\Assets" gives "C:/work". The "/Library/VP/" test comes first, so
// "/p/Library/VP/x/Assets" gives "/p" and not "/p/Library/VP/x".
std::string LuaConst::ProjectFolder(std::string_view data_path) {
  std::string path(data_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (size_t at = path.find("/Library/VP/"); at != std::string::npos) return path.substr(0, at);
  if (size_t at = path.rfind("/Assets"); at != std::string::npos) return path.substr(0, at);
  return path;
}

void LuaConst::Reset() {
  _luaResDir.reset();
  _zbsDir.reset();
  _luaDir.reset();
}

}  // namespace roomshell
