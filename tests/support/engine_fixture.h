// Tests that run an engine: a temporary directory and an engine
// on the manual clock whose directories live inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/game_object.h"
#include "tests/support/temp_dir.h"

namespace engine_test {

inline engine::EngineOptions ManualOptions(const TempDir& dir) {
  engine::EngineOptions options;
  options.persistent_data_path = dir.path() / "data";
  options.installed_data_path = dir.path() / "install";
  options.manual_clock = true;
  return options;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine_(std::make_unique<engine::Engine>(ManualOptions(dir_))) {}

  // Replaces the engine (same directories), as a restart of the client does.
  void Restart(engine::EngineOptions options) {
    engine_.reset();
    engine_ = std::make_unique<engine::Engine>(std::move(options));
  }
  void Restart() { Restart(ManualOptions(dir_)); }

  engine::Engine& engine() { return *engine_; }

  TempDir dir_;
  std::unique_ptr<engine::Engine> engine_;
};

// A component that does nothing itself; tests start tasks on it.
class Host : public engine::Component {};

}  // namespace engine_test
