// The Lua host against real releases: a manual-clock engine over a
// temporary directory, an HTTPS release channel on loopback, releases built
// in the test by the release tool's library with the keys the client was
// built with, and the application host on its scene object with the real
// Lua host (VelLuaClient), its script API and the network runtime.
//
// A test builds a release (Publish), which is adopted by the store with its
// "base/" modules loaded from the installed copy and every package served
// by the channel, then starts the game (StartGame) and talks to the
// program through its globals.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/game_application.h"
#include "app/vel_lua_client.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "tests/support/channel_engine_test.h"
#include "tools/release/release_builder.h"

namespace roomshell {

namespace app_test {

// One module of a release: its path and the files of its source folder
// ("lua/..." for Lua sources, "assets/<bundle>/..." for asset bundles).
struct ModuleFiles {
  std::string path;
  std::map<std::string, std::string> files;
  std::string version = "1.0.0";
};

// "base/base_script" with lua/Main.lua = `main` and the other Lua files.
ModuleFiles BaseScript(const std::string& main, std::map<std::string, std::string> other_lua = {});

class LuaHostTest : public test_support::ChannelEngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the release, installs it (its manifest and base packages under
  // dir_/install) and serves it on the channel.
  release::BuiltRelease Build(const std::vector<ModuleFiles>& modules);
  // Build, then adopts the release in this process and loads its base
  // modules.
  release::BuiltRelease Publish(const std::vector<ModuleFiles>& modules);
  // GameApplication.StartGame: the Lua program starts.
  VelLuaClient& StartGame();
  VelLuaClient& host();

  // Runs Lua in the program's state; throws lua::LuaException.
  void Run(const std::string& code);
  // tostring(expression) in the program's state.
  std::string Eval(const std::string& expression);
  // The message of the error `code` raises, "" when none.
  std::string ErrorOf(const std::string& code);
  // Steps until the expression is true in Lua; false once `frames` frames
  // have run and a generous wall-clock bound has passed (network answers
  // arrive in real time while frames do not).
  bool RunUntilLua(const std::string& expression, int64_t frames = 20'000);
  // Runs `frames` frames.
  void Frames(int64_t frames);

  int LogCount(const std::string& fragment, engine::LogType type) const;
  // The logged lines of `type` that hold `fragment`.
  std::vector<std::string> LogLines(const std::string& fragment, engine::LogType type) const;
  std::string LogText() const;

  std::shared_ptr<engine::GameObject> scene_;
  std::shared_ptr<GameApplication> app_;

 private:
  struct Line {
    std::string text;
    engine::LogType type;
  };
  // Lines come from the network threads too (a reader that fails logs there).
  mutable std::mutex log_mutex_;
  std::vector<Line> log_;
  int log_id_ = 0;
  int release_count_ = 0;
};

}  // namespace app_test

}  // namespace roomshell
