// A manual-clock engine with one scene object carrying PlatformAndroid and
// SDKCallBack (as the shell's scene has them), the log captured, and
// helpers to install a simulated activity and let real time pass.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/android_bridge.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "host/host_activity.h"
#include "platform/platform_android.h"
#include "platform/sdk_call_back.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/process_state.h"

namespace roomshell {

struct AuthResult {
  int result;
  std::string text;
  bool operator==(const AuthResult&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const AuthResult& r) {
  return os << "(" << r.result << ", " << r.text << ")";
}

class PlatformTest : public engine_test::EngineTest {
 protected:
  void SetUp() override {
    log_id_ = engine::Log::Subscribe(
        [this](const std::string& text, const std::string&, engine::LogType type) {
          if (type != engine::LogType::Log) problems_.push_back(text);
        });
  }

  void TearDown() override {
    engine::Log::Unsubscribe(log_id_);
    test_support::ResetProcessState();
  }

  // The shell's scene object; the activity (if any) must be installed first
  // for PlatformAndroid's start to find it.
  void CreateScene() {
    scene_ = engine::GameObject::Create(host::kDefaultCallbackObject);
    platform_ = scene_->AddComponent<PlatformAndroid>();
    callback_ = scene_->AddComponent<SDKCallBack>();
    callback_->AuthCallback = [this](int result, std::string text) {
      auth_.push_back({result, std::move(text)});
    };
    engine_->Step();  // Start
  }

  std::shared_ptr<host::HostActivity> InstallActivity(host::DeviceProfile profile = {}) {
    activity_ = host::HostActivity::Install(std::move(profile));
    return activity_;
  }

  void Advance(double seconds) { engine_->RunFrames(std::llround(seconds * 60)); }

  std::shared_ptr<engine::GameObject> scene_;
  std::shared_ptr<PlatformAndroid> platform_;
  std::shared_ptr<SDKCallBack> callback_;
  std::shared_ptr<host::HostActivity> activity_;
  std::vector<AuthResult> auth_;
  std::vector<std::string> problems_;  // warnings and errors logged
  int log_id_ = 0;
};

}  // namespace roomshell
