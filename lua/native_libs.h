// The native Lua libraries that come with the bridge: from Debian's static
// builds for the 5.1 ABI lpeg, "mime.core" (LuaSocket's MIME core) and the
// cjson JSON library with its "cjson.safe" variant, which answers nil and a
// message where "cjson" raises; of our own, "pb" (protobuf messages on
// libprotobuf, pb_library.h) and "struct" (binary packing,
// struct_library.h).
#pragma once

#include "lua/lua_state.h"

namespace lua {

// Makes "pb", "struct" and "lpeg" requirable.
void OpenStandardNativeLibs(LuaState& state);
// Registers "mime.core" in package.preload.
void PreloadMimeCore(LuaState& state);
// Opens cjson and registers it as the loaded modules "cjson" and
// "cjson.safe" (also preloadable again after a reload clears them).
void OpenJsonLibs(LuaState& state);

}  // namespace lua
