/*
 * Runs PlatformAndroid against a simulated activity and checks what comes back when the platform
 * is not Android, the activity is missing, or one of its methods raises. A test normally fills a
 * DeviceProfile, installs the activity and then creates the scene, because the component looks for
 * the activity when it starts. Calls go through platform_, login answers arrive through callback_
 * in auth_, and logged warnings and errors gather in problems_.
 */
#include "platform/platform_android.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_fixture.h"

namespace roomshell {

namespace {

using engine::AndroidValue;

// The guarded operations in table order, each checked for its fallback.
void UseEveryGuardedCall(PlatformAndroid& platform) {
  // These are the fallback values, so this helper fits only a setup in which no guarded call gets
  // a real answer from the activity.
  EXPECT_EQ(platform.GetBatteryLevel(), 100.0f);
  EXPECT_EQ(platform.GetRoomID(), "");
  EXPECT_EQ(platform.GetInstalledVersionCode(), 0);
  EXPECT_EQ(platform.GetApkInstallStatus(), "installer_unavailable");
  EXPECT_EQ(platform.GetVersion(), 0);
  // No result is checked for these three. An exception that escaped would fail the test, and the
  // callers look at problems_ for what was logged.
  platform.ShareLink(1, "{}");
  platform.CopyTextToClipboard("text");
  platform.UpdateApp("https://dl.example.com/app.apk");
}

TEST_F(PlatformTest, OffAndroidEveryOperationFallsBackQuietly) {
  for (const char* platform : {"Linux", "iOS", "Windows"}) {
    SCOPED_TRACE(platform);
    host::DeviceProfile p;
    p.platform = platform;
    InstallActivity(p);
    CreateScene();
    UseEveryGuardedCall(*platform_);
    EXPECT_EQ(platform_->RequestApkInstall("/data/apk-update.apk", 42), "activity_unavailable");
    // SDKCallBack ignores login answers while no login is waiting, so one is opened before WXLogin
    // reports that it could not send.
    callback_->BeginWeChatLogin();
    platform_->WXLogin();
    EXPECT_EQ(auth_, (std::vector<AuthResult>{{1, "send_failed"}}));
    // An activity is installed in each round, yet it must record no call: the platform alone
    // decides. That also counts as normal, so unlike a raising method it logs nothing.
    EXPECT_TRUE(activity_->calls().empty());
    EXPECT_TRUE(problems_.empty());
    // The next round creates the same scene again, so the old object is destroyed and one step
    // lets that take effect. auth_ only grows, so it is emptied as well.
    engine::GameObject::Destroy(scene_);
    engine_->Step();
    auth_.clear();
  }
}

TEST_F(PlatformTest, OnAndroidCallsReachTheActivity) {
  host::DeviceProfile p;
  p.battery = 57.9;
  p.room_id = "778899";
  p.installed_version_code = 41;
  p.version = 3;
  p.installer.request_statuses = {""};
  p.installer.statuses = {{"checking", 0}};
  InstallActivity(p);
  CreateScene();
  EXPECT_EQ(PlatformAndroid::Instance(), platform_.get());
  EXPECT_FLOAT_EQ(platform_->GetBatteryLevel(), 57.9f);
  EXPECT_EQ(platform_->GetRoomID(), "778899");
  EXPECT_EQ(platform_->GetInstalledVersionCode(), 41);
  EXPECT_EQ(platform_->GetVersion(), 3);
  // The activity's status comes back unchanged, also when empty.
  EXPECT_EQ(platform_->RequestApkInstall("/data/apk-update.apk", 5000000000), "");
  EXPECT_EQ(platform_->GetApkInstallStatus(), "checking");
  platform_->ShareLink(7, R"({"url":"https://example.com/r/12"})");
  platform_->CopyTextToClipboard("invite 12");
  platform_->UpdateApp("https://dl.example.com/app.apk");
  // No login was begun here, since only the recorded __auth call matters and auth_ is not looked
  // at.
  platform_->WXLogin();

  // Gives the arguments of the first recorded call to a method. A missing call adds a failure and
  // yields an empty list, so the remaining expectations still run.
  auto find = [&](const std::string& method) -> std::vector<AndroidValue> {
    for (const auto& call : activity_->calls()) {
      if (call.method == method) return call.args;
    }
    ADD_FAILURE() << method << " was not called";
    return {};
  };
  // 5000000000 is above the int32_t maximum of 2147483647, so a number narrowed on its way to the
  // activity would not compare equal.
  EXPECT_EQ(find("__requestApkInstall"),
            (std::vector<AndroidValue>{std::string("/data/apk-update.apk"), int64_t{5000000000}}));
  // ShareLink adds a third argument that its caller did not pass: OnShareAction, which is also the
  // name of the SDKCallBack method that runs ShareCallback.
  EXPECT_EQ(
      find("__shareLink"),
      (std::vector<AndroidValue>{int32_t{7}, std::string(R"({"url":"https://example.com/r/12"})"),
                                 std::string("OnShareAction")}));
  EXPECT_EQ(find("__auth"), (std::vector<AndroidValue>{int32_t{1}, std::string()}));
  // UpdateApp passes its address on unchanged, under the method name __installApk; warnings about
  // it carry that name too.
  EXPECT_EQ(find("__installApk"),
            (std::vector<AndroidValue>{std::string("https://dl.example.com/app.apk")}));
  EXPECT_EQ(activity_->clipboard(), "invite 12");
  EXPECT_TRUE(problems_.empty());
}

TEST_F(PlatformTest, ARaisingMethodGivesItsFallbackAndOneWarning) {
  host::DeviceProfile p;
  p.raises["__getBattery"] = "battery service died";
  InstallActivity(p);
  CreateScene();
  EXPECT_EQ(platform_->GetBatteryLevel(), 100.0f);
  // An ASSERT, because the next line indexes problems_ and must not run on an empty list.
  ASSERT_EQ(problems_.size(), 1u);
  EXPECT_EQ(problems_[0], "[PlatformAndroid] __getBattery unavailable: battery service died");
  // Other calls are unaffected.
  EXPECT_EQ(platform_->GetRoomID(), "");
  EXPECT_EQ(problems_.size(), 1u);
}

TEST_F(PlatformTest, EveryGuardedCallHasItsFallbackWhenTheActivityRaises) {
  host::DeviceProfile p;
  for (const char* method :
       {"__getBattery", "__getRoomID", "__getInstalledVersionCode", "__getApkInstallStatus",
        "__getVersion", "__shareLink", "__copyTextToClipboard", "__installApk"}) {
    p.raises[method] = "broken";
  }
  InstallActivity(p);
  CreateScene();
  UseEveryGuardedCall(*platform_);
  // One warning per call, in the order in which UseEveryGuardedCall makes the calls, not the order
  // in which the raises were entered.
  EXPECT_EQ(problems_, (std::vector<std::string>{
                           "[PlatformAndroid] __getBattery unavailable: broken",
                           "[PlatformAndroid] __getRoomID unavailable: broken",
                           "[PlatformAndroid] __getInstalledVersionCode unavailable: broken",
                           "[PlatformAndroid] __getApkInstallStatus unavailable: broken",
                           "[PlatformAndroid] __getVersion unavailable: broken",
                           "[PlatformAndroid] __shareLink unavailable: broken",
                           "[PlatformAndroid] __copyTextToClipboard unavailable: broken",
                           "[PlatformAndroid] __installApk unavailable: broken",
                       }));
}

TEST_F(PlatformTest, LoginAndInstallerRequestReportTheirOwnFallbackSilently) {
  host::DeviceProfile p;
  p.raises["__auth"] = "no WeChat";
  p.raises["__requestApkInstall"] = "no installer";
  InstallActivity(p);
  CreateScene();
  // With an activity that raises, the answer is installer_unavailable; off Android the same call
  // gives activity_unavailable. Neither case logs a warning.
  EXPECT_EQ(platform_->RequestApkInstall("/data/apk-update.apk", 42), "installer_unavailable");
  callback_->BeginWeChatLogin();
  platform_->WXLogin();
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{1, "send_failed"}}));
  EXPECT_TRUE(problems_.empty());
}

TEST_F(PlatformTest, AMissingActivityIsLookedForAgain) {
  // The platform is Android but there is no activity, so the fallback below comes from the missing
  // activity and not from the platform check.
  engine::AndroidBridge::Install(nullptr, engine::RuntimePlatform::Android);
  CreateScene();
  EXPECT_EQ(platform_->GetRoomID(), "");
  // Login only uses an activity found earlier.
  callback_->BeginWeChatLogin();
  platform_->WXLogin();
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{1, "send_failed"}}));

  host::DeviceProfile p;
  p.room_id = "4455";
  InstallActivity(p);
  // The scene is not created again: the same component, which found nothing at its start and at
  // the first GetRoomID, now finds the new activity.
  EXPECT_EQ(platform_->GetRoomID(), "4455");
  EXPECT_TRUE(problems_.empty());
}

TEST_F(PlatformTest, LoginThroughTheSimulatedActivity) {
  host::DeviceProfile p;
  p.wechat.code = "code-from-wechat";
  p.wechat.delay = 1.0;
  InstallActivity(p);
  CreateScene();
  callback_->BeginWeChatLogin();
  platform_->WXLogin();
  // Two seconds are 120 frames, enough to pass the one-second delay set in the profile.
  Advance(2);
  EXPECT_EQ(auth_, (std::vector<AuthResult>{{0, R"({"code":"code-from-wechat"})"}}));

  // An activity that never answers leaves the shell's own time limit.
  activity_->profile().wechat.result = host::WeChatProfile::Result::NoAnswer;
  callback_->BeginWeChatLogin();
  platform_->WXLogin();
  // 91 seconds run just past the 90-second login limit. auth_ was not cleared, so the first
  // login's answer is still in front of the timeout.
  Advance(91);
  EXPECT_EQ(auth_,
            (std::vector<AuthResult>{{0, R"({"code":"code-from-wechat"})"}, {1, "timeout"}}));
}

}  // namespace

}  // namespace roomshell
