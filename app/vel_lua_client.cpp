/*
 * Plugs the shell's own loader, libraries and bindings into the lifecycle of lua::LuaClient, which
 * runs them as it starts up. Once loading has finished, two optional Lua globals are cached as
 * function references, to be called on pause and resume and released in OnDestroy. Reload works
 * apart from them and edits Lua's package tables directly through the C API.
 */
#include "app/vel_lua_client.h"

#include "app/lua_const.h"
#include "app/lua_res_loader.h"
#include "app/script_api.h"
#include "lua/lua_api.h"
#include "lua/lua_logger.h"
#include "lua/native_libs.h"
#include "lua/script_error_sink.h"

namespace roomshell {

std::unique_ptr<lua::LuaFileLoader> VelLuaClient::InitLoader() {
  if (build_app_) return std::make_unique<LuaResLoader>();
  auto loader = std::make_unique<lua::LuaFileLoader>();
  loader->AddSearchDir(LuaConst::luaDir());
  return loader;
}

void VelLuaClient::OpenLibs() {
  LuaConst::openLuaSocket = false;
  lua::LuaState& state = *luaState();
  lua::OpenStandardNativeLibs(state);
  // Neither the socket library nor the remote debugger is part of this
  // client: their switches stay off, so there is nothing to open for them.
  if (LuaConst::openLuaDebugger) {
    lua::Logger::LogWarning("[VelLuaClient] the remote Lua debugger is not available");
  }
  lua::PreloadMimeCore(state);
  lua::OpenJsonLibs(state);
}

void VelLuaClient::Bind() { ScriptApi::BindAll(*luaState()); }

// The base call comes first because it runs the program's Main; an earlier lookup would miss
// globals that Main itself defines.
void VelLuaClient::OnLoadFinished() {
  lua::LuaClient::OnLoadFinished();
  _applicationPause = GetGlobalFunction("OnApplicationPause");
  _applicationActive = GetGlobalFunction("OnApplicationActive");
}

void VelLuaClient::OnApplicationPause1() {
  lua::ScriptEntry entry("OnApplicationPause");
  if (_applicationPause) _applicationPause.Call();
}

void VelLuaClient::OnApplicationActive() {
  lua::ScriptEntry entry("OnApplicationActive");
  if (_applicationActive) _applicationActive.Call();
}

// Both tables matter: require returns a value found in package.loaded without running anything,
// and otherwise tries package.preload before it searches for files.
void VelLuaClient::Reload(const std::string& moduleFileName) {
  __ReLoad(moduleFileName, "loaded");
  __ReLoad(moduleFileName, "preload");
}

// Raw gets and sets bypass metamethods, so no script code runs here, outside a protected call.
void VelLuaClient::__ReLoad(const std::string& moduleFileName, const char* field) {
  lua::LuaState* state = luaState();
  if (state == nullptr) return;
  lua_State* L = state->L();
  const int top = lua_gettop(L);
  lua_pushstring(L, "package");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (lua_istable(L, -1)) {
    lua_pushstring(L, field);
    lua_rawget(L, -2);
    if (lua_istable(L, -1)) {
      lua_pushlstring(L, moduleFileName.data(), moduleFileName.size());
      lua_rawget(L, -2);
      const bool present = !lua_isnil(L, -1);
      lua_pop(L, 1);
      if (present) {
        lua_pushlstring(L, moduleFileName.data(), moduleFileName.size());
        lua_pushnil(L);
        lua_rawset(L, -3);
      }
    }
  }
  lua_settop(L, top);
}

// The references point into the Lua state, so they are released before the base class tears it
// down.
void VelLuaClient::OnDestroy() {
  _applicationPause.Release();
  _applicationActive.Release();
  lua::LuaClient::OnDestroy();
}

}  // namespace roomshell
