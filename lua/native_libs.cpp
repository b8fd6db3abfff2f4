/*
 * Registers the openers of the native Lua libraries in package.preload, where `require` finds and
 * runs them on first use. The JSON modules are also opened at once, and their results go into
 * package.loaded. The state's package library must already be open, since both tables are fetched
 * from it.
 */
#include "lua/native_libs.h"

#include "lua/pb_library.h"
#include "lua/pb_wire.h"
#include "lua/struct_library.h"

extern "C" {
int luaopen_lpeg(lua_State* L);
int luaopen_mime_core(lua_State* L);
int luaopen_cjson(lua_State* L);
int luaopen_cjson_safe(lua_State* L);
}

namespace lua {

namespace {

// Leaves just the wanted table on the stack: `package` is removed from beneath it.
void PushPackageTable(lua_State* L, const char* field) {
  detail::RawGetField(L, LUA_GLOBALSINDEX, "package");
  detail::RawGetField(L, -1, field);
  lua_remove(L, -2);
}

void Preload(lua_State* L, const char* name, lua_CFunction opener) {
  detail::StackGuard guard(L);
  PushPackageTable(L, "preload");
  lua_pushcfunction(L, opener);
  detail::RawSetField(L, -2, name);
  lua_pop(L, 1);  // package.preload
}

void LoadAs(lua_State* L, const char* name, lua_CFunction opener) {
  Preload(L, name, opener);
  detail::StackGuard guard(L);
  int handler = detail::PushTracebackHandler(L);
  PushPackageTable(L, "loaded");
  lua_pushcfunction(L, opener);
  lua_pushstring(L, name);
  // The module name is the opener's one argument, as with `require`; its single result lands above
  // package.loaded, ready for the raw store.
  detail::ProtectedCall(L, 1, 1, handler, "require", name);
  detail::RawSetField(L, -2, name);
  lua_pop(L, 2);  // package.loaded and the handler
}

}  // namespace

void OpenStandardNativeLibs(LuaState& state) {
  lua_State* L = state.L();
  Preload(L, "pb", OpenPbLibrary);
  Preload(L, "pb.slice", OpenPbSlice);
  Preload(L, "pb.buffer", OpenPbBuffer);
  Preload(L, "struct", OpenStructLibrary);
  Preload(L, "lpeg", luaopen_lpeg);
}

void PreloadMimeCore(LuaState& state) { Preload(state.L(), "mime.core", luaopen_mime_core); }

void OpenJsonLibs(LuaState& state) {
  LoadAs(state.L(), "cjson", luaopen_cjson);
  LoadAs(state.L(), "cjson.safe", luaopen_cjson_safe);
}

}  // namespace lua
