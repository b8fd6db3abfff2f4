/*
 * Drives SDKCallBack by direct calls and by engine messages, and checks which answers reach its
 * auth, pick and share handlers. BeginWeChatLogin opens a login, and a code, an error or the time
 * limit closes it with one entry in auth_: 0 with JSON, or 1 with a reason. Time moves only
 * through Advance, so the 90-second limit is tested without waiting for it.
 */
#include "platform/sdk_call_back.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "engine/time.h"
#include "platform_fixture.h"

namespace roomshell {

namespace {

class SDKCallBackTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The base class must subscribe to the log before the scene starts, so that problems logged
    // during the start are caught. No activity is installed; the tests play its part.
    PlatformTest::SetUp();
    CreateScene();
  }
};

TEST_F(SDKCallBackTest, CodeLengthIsCheckedInUtf16Units) {
  std::string chinese;
  for (int i = 0; i < 256; ++i) chinese += "码";  // one UTF-16 unit, three UTF-8 bytes
  struct Case {
    std::optional<std::string> code;  // none: the form without a code
    AuthResult expected;
  };
  // The limit is 256 UTF-16 units. The Chinese code has 256 units in 768 bytes and passes, while
  // one more letter makes 257 and fails; a limit on bytes would refuse both. The last case shows
  // that a quote is escaped in the JSON.
  const Case cases[] = {
      {std::string(256, 'a'), {0, R"({"code":")" + std::string(256, 'a') + "\"}"}},
      {std::string(257, 'a'), {1, "invalid_code"}},
      {chinese, {0, common::Json::Object().Set("code", chinese).Write()}},
      {chinese + "a", {1, "invalid_code"}},
      {std::string(), {1, "invalid_code"}},
      {std::nullopt, {1, "invalid_code"}},
      {std::string("q\"uote"), {0, R"({"code":"q\"uote"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or("(none)").substr(0, 20));
    auth_.clear();
    // Any outcome ends the login, a refused code included, so each case opens its own.
    callback_->BeginWeChatLogin();
    if (c.code) {
      callback_->WXGetToken(*c.code);
    } else {
      callback_->WXGetToken();
    }
    EXPECT_EQ(auth_, (std::vector<AuthResult>{c.expected}));
    EXPECT_FALSE(callback_->waitingForWeChat());
  }
}

TEST_F(SDKCallBackTest, ErrorReasons) {
  callback_->BeginWeChatLogin();
  callback_->WXAuthError();
  callback_->BeginWeChatLogin();
  // An empty reason is passed on as it is; only the form without an argument puts in
  // authorization_failed.
  callback_->WXAuthError("");
  callback_->BeginWeChatLogin();
  callback_->WXAuthError("user_cancelled");
  EXPECT_EQ(auth_,
            (std::vector<AuthResult>{{1, "authorization_failed"}, {1, ""}, {1, "user_cancelled"}}));
}

TEST_F(SDKCallBackTest, LoginTimesOutAfterNinetySecondsOfRealTime) {
  // Game time frozen: only real time may count.
  engine::Time::SetTimeScale(0);
  callback_->BeginWeChatLogin();
  // At 60 frames a second this is 5394 frames, six short of the limit at 5400. The 12 frames added
  // below bring it to 5406.
  Advance(89.9);
  EXPECT_TRUE(auth_.empty());
  EXPECT_TRUE(callback_->waitingForWeChat());
  Advance(0.2);
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{1, "timeout"}}));
  EXPECT_FALSE(callback_->waitingForWeChat());

  // Late answers are dropped, and the timer does not fire again.
  callback_->WXGetToken("late-code");
  callback_->WXAuthError("late");
  Advance(200);
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{1, "timeout"}}));
}

TEST_F(SDKCallBackTest, BeginningAgainRestartsTheOneTimer) {
  callback_->BeginWeChatLogin();
  Advance(30);
  callback_->BeginWeChatLogin();
  // Now 119.9 seconds have passed since the first login began, so a timer left over from it would
  // have fired already.
  Advance(89.9);
  EXPECT_TRUE(auth_.empty());
  Advance(0.2);
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{1, "timeout"}}));
}

TEST_F(SDKCallBackTest, ACodeStopsTheTimer) {
  callback_->BeginWeChatLogin();
  Advance(10);
  callback_->WXGetToken("abc");
  Advance(200);
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{0, R"({"code":"abc"})"}}));
}

TEST_F(SDKCallBackTest, CheckAccessTokenAnswersEvenWhileIdleAndDoesNotEndALogin) {
  callback_->CheckAccessToken();
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{1, "authorization_required"}}));

  callback_->BeginWeChatLogin();
  // This adds its own answer to auth_ but leaves the login waiting, so the timeout still follows
  // as a third entry.
  callback_->CheckAccessToken();
  EXPECT_TRUE(callback_->waitingForWeChat());
  Advance(91);
  EXPECT_EQ(auth_,
            (std::vector<AuthResult>{
                {1, "authorization_required"}, {1, "authorization_required"}, {1, "timeout"}}));
}

TEST_F(SDKCallBackTest, AnswersWhileIdleAreIgnored) {
  callback_->WXGetToken("abc");
  callback_->WXAuthError("x");
  EXPECT_TRUE(auth_.empty());
}

TEST_F(SDKCallBackTest, APickIsAnsweredOnce) {
  std::vector<std::string> picks;
  callback_->PickImageCallback = [&](std::string b64) { picks.push_back(std::move(b64)); };
  callback_->OnPickImage("AAEC");
  // The first pick uses up the handler, so this one is dropped. The handler must be set again
  // before the next pick can be delivered.
  callback_->OnPickImage("AAED");
  EXPECT_EQ(picks, (std::vector<std::string>{"AAEC"}));

  callback_->PickImageCallback = [&](std::string b64) { picks.push_back(std::move(b64)); };
  callback_->OnPickImage();
  EXPECT_EQ(picks, (std::vector<std::string>{"AAEC", ""}));
}

TEST_F(SDKCallBackTest, ShareCallbackStaysForLaterShares) {
  int shares = 0;
  callback_->ShareCallback = [&] { ++shares; };
  callback_->OnShareAction();
  callback_->OnShareAction();
  EXPECT_EQ(shares, 2);
}

TEST_F(SDKCallBackTest, AReleasedHandlerCountsAsAbsent) {
  bool released = false;
  int calls = 0;
  // The second function tells whether the handler is still alive. Once it returns false the
  // handler is not called, and present() reports it as missing.
  callback_->AuthCallback =
      Callback<int, std::string>([&](int, std::string) { ++calls; }, [&] { return !released; });
  callback_->CheckAccessToken();
  released = true;
  callback_->CheckAccessToken();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(callback_->AuthCallback.present());
}

TEST_F(SDKCallBackTest, ActivityMessagesArriveThroughTheEngine) {
  std::vector<std::string> picks;
  callback_->PickImageCallback = [&](std::string b64) { picks.push_back(std::move(b64)); };
  callback_->BeginWeChatLogin();
  engine_->SendMessage(host::kDefaultCallbackObject, "WXGetToken", "from-activity");
  engine_->SendMessage(host::kDefaultCallbackObject, "OnPickImage", "AAEC");
  // The handler is already used up by the message before. The extra one is dropped without a
  // logged problem.
  engine_->SendMessage(host::kDefaultCallbackObject, "OnPickImage", "AAED");
  engine_->Step();
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{0, R"({"code":"from-activity"})"}}));
  EXPECT_EQ(picks, (std::vector<std::string>{"AAEC"}));
  EXPECT_TRUE(problems_.empty());
}

TEST_F(SDKCallBackTest, InstanceLivesWithTheComponent) {
  EXPECT_EQ(SDKCallBack::Instance(), callback_.get());
  // callback_ still holds the component after this, so Instance() has to be cleared by the
  // destruction in the engine's step, not by the last reference going away.
  engine::GameObject::Destroy(callback_);
  engine_->Step();
  EXPECT_EQ(SDKCallBack::Instance(), nullptr);
}

}  // namespace

}  // namespace roomshell
