// VelLuaClient: the Lua host, the scene component that runs the game's Lua
// program. GameApplication.StartGame adds it to the host's scene object;
// adding it starts everything (lua::LuaClient): a new Lua state, the loader
// (InitLoader), the native libraries (OpenLibs), the script API
// (ScriptApi::BindAll), "Main.lua" and its global "Main" (OnLoadFinished).
// The start-up reset destroys it, and the Lua state goes with it.
//
// What it asks of the program: "Main.lua" defining a global function
// "Main"; optional globals "OnApplicationPause" and "OnApplicationActive",
// called without arguments when the application goes to the background
// and comes back (kept once Main has run; an absent one is logged and then
// never called); optional "OnLevelWasLoaded".
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "app/host_collaborators.h"
#include "lua/lua_function.h"

namespace roomshell {

class VelLuaClient : public LuaHost {
 public:
  // build_app: the application's buildApp when it adds the Lua host.
  explicit VelLuaClient(bool build_app) : build_app_(build_app) {}

  // Calls "OnApplicationPause" in protected mode when the program has one;
  // an error is logged by the bridge and goes no further.
  void OnApplicationPause1() override;
  // The same with "OnApplicationActive".
  void OnApplicationActive() override;
  // Clears the module's entries in package.loaded and package.preload, so
  // the next require loads it afresh. Nothing for an unknown module.
  void Reload(const std::string& moduleFileName) override;

  void OnDestroy() override;

 protected:
  // LuaResLoader when the application is built (build_app); otherwise
  // (editor mode) the bridge's default loader over LuaConst.luaDir.
  std::unique_ptr<lua::LuaFileLoader> InitLoader() override;
  void OpenLibs() override;
  void Bind() override;
  void OnLoadFinished() override;

 private:
  void __ReLoad(const std::string& moduleFileName, const char* field);

  const bool build_app_;
  lua::LuaFunction _applicationPause;
  lua::LuaFunction _applicationActive;
};

}  // namespace roomshell
