// The native Lua libraries that come with the bridge, from Debian's static
// builds for the 5.1 ABI: lpeg, "mime.core" (LuaSocket's MIME core) and the
// cjson JSON library with its "cjson.safe" variant, which answers nil and a
// message where "cjson" raises. "pb" and "struct" have no package here.
#pragma once

#include "lua/lua_state.h"

namespace lua {

// Makes "lpeg" requirable and logs, once per state, the native libraries
// that are not available ("pb", "struct").
void OpenStandardNativeLibs(LuaState& state);
// Registers "mime.core" in package.preload.
void PreloadMimeCore(LuaState& state);
// Opens cjson and registers it as the loaded modules "cjson" and
// "cjson.safe" (also preloadable again after a reload clears them).
void OpenJsonLibs(LuaState& state);

// The line logged for the missing libraries.
inline constexpr const char* kMissingNativeLibsText = "[LuaBridge] native Lua libraries not available: pb, struct";

}  // namespace lua
