// The ground the store, start-up and Lua host fixtures stand on: a
// temporary directory, an HTTPS release channel on loopback whose
// certificates live in it, and an engine on the manual clock over it
// ("data", "install") that trusts the channel's test CA.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/log.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/https_channel.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class ChannelEngineTest : public ::testing::Test {
 protected:
  // Makes the directory, the channel (certificates in dir_/tls) and the
  // engine; a second call after StopChannelEngine begins from nothing.
  void StartChannelEngine() {
    warnings_.clear();
    temp_ = std::make_unique<engine_test::TempDir>();
    dir_ = temp_->path();
    RestartChannelEngine("tls");
  }

  // A fresh channel (certificates in dir_/`tls`) and engine over the same
  // directory, so that nothing served before lingers. The engine goes first,
  // so that the server has no open connection to wait for.
  // `frame_wait`: the wall time a frame waits for transfers and workers
  // (EngineOptions::manual_frame_wait).
  void RestartChannelEngine(const std::string& tls,
                            std::chrono::milliseconds frame_wait = std::chrono::milliseconds(0)) {
    engine_.reset();
    channel_ = std::make_unique<roomshell::store_test::HttpsChannel>(dir_ / tls);
    engine::EngineOptions options = engine_test::ManualOptions(*temp_);
    options.extra_ca_file = channel_->ca_file();
    options.manual_frame_wait = frame_wait;
    engine_ = std::make_unique<engine::Engine>(options);
  }

  // Keeps every warning and error logged in warnings_ until the engine
  // stops.
  void CaptureWarnings() {
    log_id_ = engine::Log::Subscribe(
        [this](const std::string& text, const std::string&, engine::LogType type) {
          if (type != engine::LogType::Log) warnings_.push_back(text);
        });
  }

  // The engine goes, then the channel and the directory. What the shell
  // keeps of the engine (the store, the resource manager) is let go first
  // by the fixture.
  void StopChannelEngine() {
    if (log_id_ != 0) engine::Log::Unsubscribe(log_id_);
    log_id_ = 0;
    engine_.reset();
    channel_.reset();
    temp_.reset();
  }

  std::unique_ptr<engine_test::TempDir> temp_;
  std::filesystem::path dir_;
  std::unique_ptr<roomshell::store_test::HttpsChannel> channel_;
  std::unique_ptr<engine::Engine> engine_;
  std::vector<std::string> warnings_;  // warnings and errors logged

 private:
  int log_id_ = 0;
};

}  // namespace test_support
