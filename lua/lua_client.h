// LuaClient: the scene component that hosts the game's Lua program.
//
// Adding it to a scene object starts everything, inside Awake, in this order:
//   1. a new LuaState;
//   2. InitLoader()    - the file loader every Lua source is read through;
//   3. OpenLibs()      - native libraries (native_libs.h);
//   4. Bind()          - the classes the program may call (none here);
//   5. LoadLuaFiles()  - anything to prepare before the program runs;
//   6. OnLoadFinished()- starts the per-frame looper (LuaLooper), runs
//      "Main.lua" through the loader, remembers the global
//      "OnLevelWasLoaded", then calls the global "Main" once and releases
//      it. A missing "Main" and a failing script are logged as errors, and
//      startError() says why.
// The shell's Lua host derives from it and overrides the steps it needs.
// Destroying the component closes the state; handles into it turn absent.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "engine/component.h"
#include "lua/lua_file_loader.h"
#include "lua/lua_function.h"
#include "lua/lua_state.h"

namespace lua {

class LuaLooper;

class LuaClient : public engine::Component {
 public:
  static constexpr const char* kMainScript = "Main.lua";

  LuaClient();
  ~LuaClient() override;

  void Awake() override;
  void OnDestroy() override;

  // The running state; null before Awake and after OnDestroy.
  LuaState* luaState() const { return state_.get(); }
  // The scene-loaded notification: calls "OnLevelWasLoaded"(level) if the
  // program defined it.
  void OnLevelWasLoaded(int level);
  // Why the program did not start ("Main.lua" failed, has no "Main", or
  // "Main" raised), in one line; empty when nothing failed.
  const std::string& startError() const { return start_error_; }

 protected:
  virtual std::unique_ptr<LuaFileLoader> InitLoader();
  virtual void OpenLibs();
  virtual void Bind() {}
  virtual void LoadLuaFiles() {}
  virtual void OnLoadFinished();

  // The global function `name`; absent (and the absence logged) otherwise.
  LuaFunction GetGlobalFunction(const std::string& name) const;
  // Starts the looper and runs the program (the bridge's part of OnLoadFinished).
  void StartProgram();

 private:
  std::shared_ptr<LuaState> state_;
  std::weak_ptr<LuaLooper> looper_;
  LuaFunction level_loaded_;
  std::string start_error_;
};

}  // namespace lua
