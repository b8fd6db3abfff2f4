// The application host's WeChat login and share, end to end: GameApplication,
// PlatformAndroid and SDKCallBack on one scene object, and the simulated
// activity answering through the engine's message delivery.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/game_application.h"
#include "app/host_collaborators.h"
#include "platform_fixture.h"

namespace roomshell {

namespace {

// A Lua function reference as the host sees it.
class RecordingFunction : public ScriptFunction {
 public:
  // Turns false once Release() has run, so a released reference reads as absent to the host.
  bool IsPresent() const override { return !released; }
  // Stored with empty text, so both overloads fill one list; a share's bare result 1 is recorded
  // as {1, ""}.
  void Call(int result) override { calls.push_back({result, ""}); }
  void Call(int result, const std::string& text) override { calls.push_back({result, text}); }
  void Release() override { released = true; }

  std::vector<AuthResult> calls;
  bool released = false;
};

class LoginFlowTest : public PlatformTest {
 protected:
  void Build(host::DeviceProfile profile) {
    // The activity goes in before the components exist, so the profile is in force for the first
    // frame, which Step() runs before a test uses them.
    InstallActivity(std::move(profile));
    scene_ = engine::GameObject::Create(host::kDefaultCallbackObject);
    app_ = scene_->AddComponent<GameApplication>();
    platform_ = scene_->AddComponent<PlatformAndroid>();
    callback_ = scene_->AddComponent<SDKCallBack>();
    engine_->Step();
  }

  std::shared_ptr<GameApplication> app_;
};

TEST_F(LoginFlowTest, ASecondLoginIsBusyAndTheFirstGetsTheCode) {
  host::DeviceProfile p;
  p.wechat.code = "wechat-code-1";
  p.wechat.delay = 1.0;
  Build(p);
  auto first = std::make_shared<RecordingFunction>();
  auto second = std::make_shared<RecordingFunction>();
  app_->WXLogin(first);
  app_->WXLogin(second);
  // Checked before time moves on: the refusal comes from inside WXLogin, while the first login is
  // still pending.
  EXPECT_EQ(second->calls, (std::vector<AuthResult>{{1, "busy"}}));
  EXPECT_TRUE(second->released);
  EXPECT_TRUE(first->calls.empty());

  // Two seconds outlast the 1.0 second delay set in the profile.
  Advance(2);
  EXPECT_EQ(first->calls, (std::vector<AuthResult>{{0, R"({"code":"wechat-code-1"})"}}));
  EXPECT_TRUE(first->released);
  // One call in total: the busy login did not reach the activity.
  EXPECT_EQ(activity_->calls().size(), 1u);
}

TEST_F(LoginFlowTest, FailuresEndTheLoginThroughTheNormalPath) {
  struct Case {
    const char* name;
    host::DeviceProfile profile;
    // Seconds given to Advance before the result is checked: 0 where sending itself fails, 1 for a
    // refusal, 91 to outlast the login timeout.
    double wait;
    AuthResult expected;
  };
  host::DeviceProfile raising;
  raising.raises["__auth"] = "WeChat is not installed";
  host::DeviceProfile silent;
  silent.wechat.result = host::WeChatProfile::Result::NoAnswer;
  host::DeviceProfile refusing;
  refusing.wechat.result = host::WeChatProfile::Result::Error;
  refusing.wechat.reason = "user_denied";
  host::DeviceProfile off_android;
  off_android.platform = "Linux";
  const Case cases[] = {
      {"raising", raising, 0, {1, "send_failed"}},
      {"off Android", off_android, 0, {1, "send_failed"}},
      {"refused", refusing, 1, {1, "user_denied"}},
      {"no answer", silent, 91, {1, "timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.profile);
    auto login = std::make_shared<RecordingFunction>();
    app_->WXLogin(login);
    Advance(c.wait);
    EXPECT_EQ(login->calls, std::vector<AuthResult>{c.expected});
    // The login is over: a new one is not busy.
    auto next = std::make_shared<RecordingFunction>();
    app_->WXLogin(next);
    // Only "busy" is excluded, because the same profile still applies: the raising case may give
    // "send_failed" again, and the silent one has no result yet.
    EXPECT_NE(next->calls, (std::vector<AuthResult>{{1, "busy"}}));
    // Build makes a scene object of the same name on each pass, and messages are addressed by that
    // name, so the old object has to go first.
    engine::GameObject::Destroy(scene_);
    engine_->Step();
  }
}

TEST_F(LoginFlowTest, AShareCallsBackOnce) {
  Build({});
  auto share = std::make_shared<RecordingFunction>();
  app_->ShareLink(2, R"({"title":"room 12"})", share);
  Advance(1);
  // The result of a share is 1 with no text.
  EXPECT_EQ(share->calls, (std::vector<AuthResult>{{1, ""}}));
  EXPECT_TRUE(share->released);
  // A second share-finished message finds no callback.
  engine_->SendMessage(host::kDefaultCallbackObject, "OnShareAction", "");
  // Gives the message a frame in which to arrive; the count below must stay at 1.
  engine_->Step();
  EXPECT_EQ(share->calls.size(), 1u);
}

}  // namespace

}  // namespace roomshell
