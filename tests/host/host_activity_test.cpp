/*
 * Drives the simulated Android activity through the same bridge calls the shell makes, and checks
 * both ways it answers. Value calls return at once from the profile; calls such as `__auth` or
 * `__pickImage` answer later, as a message to the callback object once enough frames have run. The
 * fixture creates an `Inbox` under the default callback name, installs an activity for a profile,
 * advances time by frames and compares the messages recorded. The activity also keeps a list of
 * the calls it accepted, which some tests read directly.
 */
#include "host/host_activity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "engine/android_bridge.h"
#include "engine/component.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "tests/support/engine_fixture.h"

namespace host {
namespace {

using Message = std::pair<std::string, std::string>;

// Stands where the shell's callback receiver sits and records what arrives.
class Inbox : public engine::Component {
 public:
  void Awake() override {
    for (const char* method : {"WXGetToken", "WXAuthError", "CheckAccessToken", "OnShareAction",
                               "OnPickImage", "OnPicked"}) {
      // `method` is captured as a pointer, which stays valid because it points to a string
      // literal. Each handler stores its own name, so the record shows which message arrived as
      // well as its argument.
      RegisterMessage(method,
                      [this, method](const std::string& arg) { got.emplace_back(method, arg); });
    }
  }
  // In order of arrival; tests that try several cases clear it between them.
  std::vector<Message> got;
};

class HostActivityTest : public engine_test::EngineTest {
 protected:
  // Messages are addressed by object name, so the inbox must sit on an object with the default
  // callback name before an activity answers.
  void SetUp() override {
    inbox_ = engine::GameObject::Create(kDefaultCallbackObject)->AddComponent<Inbox>();
  }
  // The bridge is static, so an activity left installed would still be found by the next test.
  void TearDown() override { engine::AndroidBridge::Reset(); }

  // Installs an activity for `profile` and returns the object the shell
  // would find as "currentActivity".
  engine::AndroidObject Activity(DeviceProfile profile) {
    // The pointer is kept so tests can look behind the bridge at the recorded calls, the clipboard
    // and the live profile.
    activity_ = HostActivity::Install(std::move(profile));
    return engine::AndroidClass(engine::AndroidClass::kPlayer).GetStaticObject("currentActivity");
  }

  // Converts seconds to frames at 60 per second, so 1.9 s is 114 frames. Rounding keeps a product
  // that lands just below a whole number from losing a frame.
  void Advance(double seconds) { engine_->RunFrames(std::llround(seconds * 60)); }
  const std::vector<Message>& Got() const { return inbox_->got; }

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<HostActivity> activity_;
};

// On other platforms the lookup yields a null object instead of raising, so callers can test for
// it. On Android an unknown class or static field raises, and so does calling a method through a
// null object, with a different exception type.
TEST_F(HostActivityTest, CurrentActivityExistsOnlyOnAndroid) {
  for (const char* platform : {"Linux", "iOS", "Windows"}) {
    DeviceProfile p;
    p.platform = platform;
    EXPECT_TRUE(Activity(p).IsNull()) << platform;
    EXPECT_FALSE(engine::AndroidBridge::IsAndroid());
  }
  engine::AndroidObject activity = Activity(DeviceProfile{});
  ASSERT_FALSE(activity.IsNull());
  EXPECT_TRUE(engine::AndroidBridge::IsAndroid());

  EXPECT_THROW(engine::AndroidClass("some.other.Class"), engine::AndroidException);
  EXPECT_THROW(
      engine::AndroidClass(engine::AndroidClass::kPlayer).GetStaticObject("currentContext"),
      engine::AndroidException);
  EXPECT_THROW(engine::AndroidObject().Call("__getRoomID"), common::NullReferenceException);
}

TEST_F(HostActivityTest, AnswersValueCallsFromTheProfile) {
  DeviceProfile p;
  p.battery = 57.9;
  p.room_id = "778899";
  p.installed_version_code = 41;
  p.version = 9;
  engine::AndroidObject activity = Activity(p);
  EXPECT_FLOAT_EQ(activity.Call<float>("__getBattery"), 57.9f);
  EXPECT_EQ(activity.Call<std::string>("__getRoomID"), "778899");
  EXPECT_EQ(activity.Call<int64_t>("__getInstalledVersionCode"), 41);
  EXPECT_EQ(activity.Call<int32_t>("__getVersion"), 9);

  activity.Call("__copyTextToClipboard", "invite code 42");
  EXPECT_EQ(activity_->clipboard(), "invite code 42");
  activity.Call("__installApk", "https://dl.example.com/app.apk");
  ASSERT_FALSE(activity_->calls().empty());
  // A call that returns nothing and sends no message is still visible in the recorded calls.
  EXPECT_EQ(activity_->calls().back().method, "__installApk");
}

// Number and types of arguments, and the requested return type, must match exactly, without
// conversion: `__getBattery` cannot be read as an integer, and `__requestApkInstall` wants a
// 64-bit size, so an `int32_t` is refused.
TEST_F(HostActivityTest, CallsMustMatchTheMethodsSignatures) {
  engine::AndroidObject activity = Activity(DeviceProfile{});
  EXPECT_THROW(activity.Call("__noSuchMethod"), engine::AndroidException);
  EXPECT_THROW(activity.Call("__auth", "1", ""), engine::AndroidException);
  EXPECT_THROW(activity.Call("__auth", int32_t{1}), engine::AndroidException);
  EXPECT_THROW(activity.Call<int32_t>("__getBattery"), engine::AndroidException);
  EXPECT_THROW(activity.Call<std::string>("__requestApkInstall", "/x.apk", int32_t{42}),
               engine::AndroidException);
  // Refused calls leave no trace in the record.
  EXPECT_TRUE(activity_->calls().empty());
}

TEST_F(HostActivityTest, MethodsTheProfileNamesRaiseWithItsMessage) {
  DeviceProfile p;
  p.raises["__getBattery"] = "battery service died";
  engine::AndroidObject activity = Activity(p);
  try {
    activity.Call<float>("__getBattery");
    FAIL() << "did not raise";
  } catch (const engine::AndroidException& e) {
    EXPECT_STREQ(e.what(), "battery service died");
  }
  // Only the named method raises; the others go on answering, here with the empty default room.
  EXPECT_EQ(activity.Call<std::string>("__getRoomID"), "");
}

TEST_F(HostActivityTest, WeChatAnswersAfterTheProfilesDelay) {
  struct Case {
    WeChatProfile::Result result;
    std::vector<Message> expected;
  };
  const Case cases[] = {
      {WeChatProfile::Result::Code, {{"WXGetToken", "the-code"}}},
      {WeChatProfile::Result::Error, {{"WXAuthError", "user_cancelled"}}},
      {WeChatProfile::Result::Reauthorize, {{"CheckAccessToken", ""}}},
      {WeChatProfile::Result::NoAnswer, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    inbox_->got.clear();
    DeviceProfile p;
    // The code and the reason are both filled in for every case, so the test also shows that the
    // result alone decides which one is sent.
    p.wechat = {c.result, "the-code", "user_cancelled", 2.0};
    Activity(p).Call("__auth", int32_t{1}, "");
    // 114 frames fall short of the 2 s delay, and the 12 that follow bring the total to 2.1 s. The
    // long wait at the end shows that the answer is neither repeated nor, for `NoAnswer`, merely
    // late.
    Advance(1.9);
    EXPECT_TRUE(Got().empty());
    Advance(0.2);
    EXPECT_EQ(Got(), c.expected);
    Advance(100);
    EXPECT_EQ(Got(), c.expected);
  }
}

// The last argument names the message to send back, and it arrives with an empty text.
TEST_F(HostActivityTest, ShareAnswersWithTheMessageItWasGiven) {
  DeviceProfile p;
  engine::AndroidObject activity = Activity(p);
  activity.Call("__shareLink", int32_t{3}, R"({"title":"room 12"})", "OnShareAction");
  Advance(1);
  EXPECT_EQ(Got(), (std::vector<Message>{{"OnShareAction", ""}}));
  ASSERT_EQ(activity_->calls().size(), 1u);
  EXPECT_EQ(activity_->calls()[0].args[0], engine::AndroidValue(int32_t{3}));

  // Changes the profile of the activity already installed; the next call must follow it without a
  // new install. The count staying at 1 means the second share was never answered.
  activity_->profile().share.completes = false;
  activity.Call("__shareLink", int32_t{3}, "{}", "OnShareAction");
  Advance(10);
  EXPECT_EQ(Got().size(), 1u);
}

TEST_F(HostActivityTest, PickedPictureComesAsBase64) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "picture bytes";
  const std::filesystem::path dir = dir_.path();
  std::ofstream(dir / "avatar.jpg", std::ios::binary) << jpeg;
  std::ofstream(dir / "huge.jpg", std::ios::binary) << jpeg;
  std::filesystem::resize_file(dir / "huge.jpg", kMaxPictureBytes + 1);  // sparse

  struct Case {
    PickImageProfile::Result result;
    std::filesystem::path file;
    std::vector<Message> expected;
  };
  // A file that is missing, too large or really a folder gives the same empty message as
  // `Nothing`, so the caller still hears back. Only `NoAnswer` sends no message at all.
  const Case cases[] = {
      {PickImageProfile::Result::File,
       dir / "avatar.jpg",
       {{"OnPicked", common::Base64Encode(jpeg)}}},
      {PickImageProfile::Result::File, dir / "missing.jpg", {{"OnPicked", ""}}},
      {PickImageProfile::Result::File, dir / "huge.jpg", {{"OnPicked", ""}}},
      {PickImageProfile::Result::File, dir, {{"OnPicked", ""}}},
      {PickImageProfile::Result::Base64, {}, {{"OnPicked", "AAEC"}}},
      {PickImageProfile::Result::Nothing, {}, {{"OnPicked", ""}}},
      {PickImageProfile::Result::NoAnswer, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string() + " " + std::to_string(static_cast<int>(c.result)));
    inbox_->got.clear();
    DeviceProfile p;
    // The 0.3 s delay is 18 frames, well inside the one second run below.
    p.pick_image = {c.result, c.file, "AAEC", 0.3};
    Activity(p).Call("__pickImage", "OnPicked");
    Advance(1);
    EXPECT_EQ(Got(), c.expected);
  }
}

// Two sequences are followed separately: each request takes the next entry of `request_statuses`,
// while the polled status moves through `statuses` by elapsed time.
TEST_F(HostActivityTest, InstallerStatusesFollowTheProfilesSequence) {
  DeviceProfile p;
  p.installer.request_statuses = {"permission_required", "installer_opened"};
  p.installer.statuses = {{"checking", 3}, {"permission_required", 2}, {"installer_opened", 0}};
  engine::AndroidObject activity = Activity(p);
  auto status = [&] { return activity.Call<std::string>("__getApkInstallStatus"); };

  // Before a request is made the sequence has not started, and the idle status is reported.
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(activity.Call<std::string>("__requestApkInstall", "/data/apk-update.apk", int64_t{42}),
            "permission_required");
  EXPECT_EQ(status(), "checking");
  Advance(2.9);
  EXPECT_EQ(status(), "checking");
  // 3.1 s after the request the 3 s of "checking" are over. The next entry lasts 2 s, until 5 s,
  // so the check at 5.1 s finds the last one, which then stays for good.
  Advance(0.2);
  EXPECT_EQ(status(), "permission_required");
  Advance(2);
  EXPECT_EQ(status(), "installer_opened");
  Advance(600);
  EXPECT_EQ(status(), "installer_opened");

  // A new hand-over starts the sequence again; the last answer repeats.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        activity.Call<std::string>("__requestApkInstall", "/data/apk-update.apk", int64_t{42}),
        "installer_opened");
  }
  // No frame has run since the latest request, so the sequence is back at its first entry.
  EXPECT_EQ(status(), "checking");
}

}  // namespace
}  // namespace host
