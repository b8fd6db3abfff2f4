// The installer upgrade on the version view, end to end: a signed release
// whose apk_update asks for a newer installed application, the installer on
// the loopback HTTPS channel, and the simulated activity that takes it over
// and reports the system installer's status.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/json.h"
#include "engine/game_object.h"
#include "engine/paths.h"
#include "engine/time.h"
#include "platform/platform_android.h"
#include "secure/secure_release_crypto.h"
#include "startup/apk_upgrade_package.h"
#include "startup/secure_bootstrap.h"
#include "startup/ver_check.h"
#include "tests/support/release_channel_fixture.h"

namespace roomshell {

namespace startup_test {
namespace {

namespace fs = std::filesystem;

// Messages are compared with Shown() as whole strings, so a reworded text in the view fails these
// tests until the constant follows. What OK does depends on the message: kOffer, kDownloadFailed
// and kStoredInvalid lead to the download, while kReady, kCannotOpen, kPermission, kOpened and
// kNotFinished lead to the hand-over.
constexpr const char* kOffer = "发现新版本，无需卸载。确认后下载安装。";
constexpr const char* kReady = "安装包已下载并校验。点击确定打开系统安装界面，无需卸载。";
constexpr const char* kDownloadFailed = "下载失败或安装包校验未通过，请检查网络和可用空间后重试。";
constexpr const char* kStoredInvalid = "安装包校验未通过，请重新下载。";
constexpr const char* kCannotOpen = "暂时无法打开安装界面，请重新打开应用后重试。";
constexpr const char* kPermission =
    "请允许此应用安装更新。授权返回后会继续安装；取消后可点击确定重试。";
constexpr const char* kOpened = "已打开系统安装界面。如已取消，点击确定可再次安装。";
constexpr const char* kNotFinished =
    "安装未完成，请检查安装权限后重试；如仍无法安装，请联系管理员。";

// Phone() reports one less, 41, which is what makes the release ask for the upgrade.
constexpr int64_t kRequiredCode = 42;
// Used both as the name under which the channel serves the installer and as the tail of the URL in
// apk_update, so the two cannot drift apart.
const std::string kApkPath = "downloads/app.apk";

// A ZIP-signed installer of 300 KiB plus a bit, so that the status line
// shows whole and partial kilobytes.
std::string InstallerBytes() {
  // 307200 + 517 = 307717 bytes. Dividing by 1024 gives 300 whole kilobytes, the total that the
  // status line is expected to show.
  std::string bytes(300 * 1024 + 517, 'a');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  // Overwrites four bytes in place, so the size stays 307717.
  bytes.replace(0, 4, "PK\x03\x04", 4);
  return bytes;
}

// Adds an upgrade release to the channel fixture. SetUp serves the release but not the installer:
// each test decides with ServeInstaller whether the good bytes, damaged ones or none at all are
// there, and then boots.
class ApkInstallFlowTest : public ReleaseChannelTest {
 protected:
  void SetUp() override {
    ReleaseChannelTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the code
    // below would go on with a fixture that was not set up.
    if (IsSkipped()) return;
    installer_ = InstallerBytes();
    apk_update_ = common::Json::Object();
    apk_update_.Set("enabled", true);
    apk_update_.Set("url", channel_->url() + "/" + kApkPath);
    const common::Bytes bytes(installer_.begin(), installer_.end());
    // Size and digest come from the good installer_. A test that serves or stores altered bytes
    // therefore disagrees with the signed release.
    apk_update_.Set("sha256", SecureReleaseCrypto::Hash(bytes));
    apk_update_.Set("size", static_cast<int64_t>(installer_.size()));
    apk_update_.Set("version_code", kRequiredCode);

    ReleaseRecipe recipe;
    recipe.sequence = 1;
    recipe.modules = StandardModules("upgrade");
    recipe.platform.Set("version", "2.0.0");
    recipe.platform.Set("apk_update", apk_update_);
    release_ = Build(recipe);
    InstallFactory(release_);
    Serve(release_);
  }

  void ServeInstaller(const std::string& bytes) {
    channel_->Put(kApkPath, common::Bytes(bytes.begin(), bytes.end()));
  }

  host::DeviceProfile Phone() const {
    host::DeviceProfile phone;
    phone.installed_version_code = kRequiredCode - 1;
    return phone;
  }

  // Parses the same JSON that the release carries, so a test that calls DownApp directly asks for
  // the same installer as the offer does.
  ApkUpgradePackage Package() const {
    std::optional<ApkUpgradePackage> package;
    std::optional<std::string> error;
    EXPECT_TRUE(ApkUpgradePackage::TryParse(&apk_update_, package, error));
    return *package;
  }

  // The finished installer. While a download runs, its bytes belong in the same path with ".part"
  // added, which must be gone afterwards.
  static fs::path Destination() {
    return fs::path(engine::Paths::persistentDataPath()) / "apk-update.apk";
  }

  // From the offer to the "ready" message.
  void DownloadFromOffer() {
    ASSERT_EQ(Shown(), kOffer);
    ASSERT_TRUE(ClickOk());
    ASSERT_TRUE(Settle());
    ASSERT_EQ(Shown(), kReady);
  }

  // Keeps only the hand-over calls, in the order they were recorded, so that status polls do not
  // disturb the counts.
  std::vector<host::HostActivity::Call> Requests() const {
    std::vector<host::HostActivity::Call> requests;
    for (const auto& call : activity_->calls()) {
      if (call.method == "__requestApkInstall") requests.push_back(call);
    }
    return requests;
  }

  // The good bytes. Tests damage a copy, so this one can be served again for the retry.
  std::string installer_;
  common::Json apk_update_;
  release::BuiltRelease release_;
};

TEST_F(ApkInstallFlowTest, TheOfferedInstallerIsDownloadedWithItsStatusLineAndHandedOver) {
  ServeInstaller(installer_);
  Boot(Phone());
  EXPECT_FALSE(Started());
  // While the offer stands, not one module of the new release may be fetched.
  for (const release::BuiltModule& m : release_.modules) EXPECT_EQ(Hits(m.url), 0);
  DownloadFromOffer();
  EXPECT_EQ(Hits(kApkPath), 1);
  EXPECT_EQ(common::ReadFile(Destination()), installer_);
  EXPECT_FALSE(fs::exists(Destination().string() + ".part"));
  // The last line counted whole kilobytes of what arrived, of 300 KB in all.
  EXPECT_EQ(Info().rfind("正在下载安装包(", 0), 0u) << Info();
  // The first number depends on when the last report came, so only the total is checked.
  EXPECT_NE(Info().find("KB/300KB)"), std::string::npos) << Info();
  ASSERT_FALSE(ProgressSeen().empty());
  EXPECT_DOUBLE_EQ(ProgressSeen().back(), 100);
  EXPECT_FALSE(scene_.verCheck->apkDownloadActive);

  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Shown(), kOpened);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The activity gets the local file path and the version code 42 as a 64-bit value.
  EXPECT_EQ(requests[0].args,
            (std::vector<engine::AndroidValue>{Destination().string(), int64_t{kRequiredCode}}));
  EXPECT_FALSE(scene_.verCheck->apkInstallRequestActive);
  EXPECT_FALSE(Started());  // the game waits for the new application

  // OK hands the installer over again.
  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Hits(kApkPath), 1);
}

TEST_F(ApkInstallFlowTest, TheMessageFollowsTheInstallersStatus) {
  // One scripted activity and the message it must lead to. `raising` names the bridge methods that
  // fail when called, whatever the two status lists say.
  struct Case {
    const char* name;
    std::vector<std::string> request_statuses;
    std::vector<host::InstallStatusStep> statuses;
    std::vector<std::string> raising;
    const char* message;
    double at_least_seconds;  // of engine time between hand-over and message
  };
  // The last status step stays in force, so a lone "checking" lasts until the ten-second deadline.
  // A refused request ends in kCannotOpen even where the status list says "installer_opened",
  // which shows that the status is not what decides there.
  const std::vector<Case> cases = {
      {"opened after a while",
       {"installer_opened"},
       {{"checking", 2}, {"installer_opened", 0}},
       {},
       kOpened,
       2},
      {"permission asked",
       {"permission_required"},
       {{"permission_required", 0}},
       {},
       kPermission,
       0},
      {"still checking at the deadline",
       {"installer_opened"},
       {{"checking", 0}},
       {},
       kNotFinished,
       10},
      {"another status word", {"installer_opened"}, {{"cancelled", 0}}, {}, kNotFinished, 0},
      {"empty request answer is still watched", {""}, {{"installer_opened", 0}}, {}, kOpened, 0},
      {"status call raises",
       {"installer_opened"},
       {{"checking", 0}},
       {"__getApkInstallStatus"},
       kNotFinished,
       0},
      {"no installer", {"installer_unavailable"}, {{"installer_opened", 0}}, {}, kCannotOpen, 0},
      {"request call raises",
       {"installer_opened"},
       {{"installer_opened", 0}},
       {"__requestApkInstall"},
       kCannotOpen,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own activity and empty storage, so the fixture is rebuilt by hand. The
    // first pass tears down what the framework set up, and the framework tears down the last case.
    TearDown();
    SetUp();
    ServeInstaller(installer_);
    host::DeviceProfile phone = Phone();
    phone.installer.request_statuses = c.request_statuses;
    phone.installer.statuses = c.statuses;
    for (const std::string& method : c.raising) phone.raises[method] = "simulated failure";
    Boot(phone);
    DownloadFromOffer();
    // Taken before the click, so the measured time covers the request as well as the watch.
    const double handed_over = engine::Time::realtimeSinceStartup();
    ASSERT_TRUE(ClickOk());
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Shown(), c.message);
    const double waited = engine::Time::realtimeSinceStartup() - handed_over;
    EXPECT_GE(waited, c.at_least_seconds);
    // Ten seconds of deadline plus half a second for the frames around it.
    EXPECT_LT(waited, 10.5);  // the watch never outlasts its deadline
    EXPECT_FALSE(scene_.verCheck->apkInstallRequestActive);
    // Every message's OK is a new hand-over.
    ASSERT_TRUE(ClickOk());
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Requests().size(), 2u);
  }
}

TEST_F(ApkInstallFlowTest, WithoutTheAndroidBridgeTheHandOverIsOfferedAgain) {
  ServeInstaller(installer_);
  Boot(Phone());
  DownloadFromOffer();
  // Only the bridge component goes; the version view stays and must cope with a null Instance. A
  // frame is stepped before that is asserted.
  engine::GameObject::Destroy(scene_.host->GetComponent<PlatformAndroid>());
  engine_->Step();
  ASSERT_EQ(PlatformAndroid::Instance(), nullptr);
  ASSERT_TRUE(ClickOk());
  // There is no Settle here: without a bridge the message must be up by the time the click
  // returns.
  EXPECT_EQ(Shown(), kCannotOpen);
  ASSERT_TRUE(ClickOk());  // its OK tries the hand-over again
  EXPECT_EQ(Shown(), kCannotOpen);
  EXPECT_TRUE(Requests().empty());
  EXPECT_FALSE(scene_.verCheck->apkInstallRequestActive);
}

TEST_F(ApkInstallFlowTest, OneDownloadAtATime) {
  ServeInstaller(installer_);
  Boot(Phone());
  ASSERT_EQ(Shown(), kOffer);
  VerCheck& check = *scene_.verCheck;
  // Started past the offer, twice within one frame. No frame is stepped before the flag is
  // checked, so DownApp has to set it before it first suspends; that is what turns the second and
  // third requests away.
  check.StartCoroutine(check.DownApp(Package()));
  check.StartCoroutine(check.DownApp(Package()));
  EXPECT_TRUE(check.apkDownloadActive);
  ASSERT_TRUE(ClickOk());  // the offer's own OK asks for a third
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Shown(), kReady);
  EXPECT_EQ(Hits(kApkPath), 1);
  EXPECT_FALSE(check.apkDownloadActive);
}

TEST_F(ApkInstallFlowTest, AFailedDownloadIsRetriedFromItsMessage) {
  std::string corrupt = installer_;
  // Changes one letter in the middle, 'q' to 'Q' at index 153858. The length still matches, so
  // only the digest can reject the file.
  corrupt[corrupt.size() / 2] ^= 0x20;
  ServeInstaller(corrupt);
  Boot(Phone());
  ASSERT_EQ(Shown(), kOffer);
  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Shown(), kDownloadFailed);
  EXPECT_FALSE(fs::exists(Destination()));
  EXPECT_FALSE(fs::exists(Destination().string() + ".part"));

  ServeInstaller(installer_);
  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Shown(), kReady);
  // One request for the corrupt copy and one for the retry.
  EXPECT_EQ(Hits(kApkPath), 2);
}

TEST_F(ApkInstallFlowTest, AStoredInstallerThatNoLongerVerifiesLeadsBackToTheDownload) {
  ServeInstaller(installer_);
  Boot(Phone());
  DownloadFromOffer();
  std::string damaged = installer_;
  // Turns 'k' into 'j' after the download was accepted. The size is unchanged, so the hand-over
  // has to hash the file again to notice.
  damaged[10] ^= 0x01;
  common::AtomicReplace(Destination(), damaged);
  ASSERT_TRUE(ClickOk());
  EXPECT_EQ(Shown(), kStoredInvalid);
  EXPECT_TRUE(Requests().empty());  // nothing unverified reaches the installer

  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Shown(), kReady);
  // The second request shows that the damaged file was replaced and not taken for a finished
  // download.
  EXPECT_EQ(Hits(kApkPath), 2);
}

// Nothing is served at the installer's path here, so reaching kReady depends on the stored file
// alone. The offer is still shown first.
TEST_F(ApkInstallFlowTest, AValidInstallerAlreadyDownloadedIsReused) {
  fs::create_directories(Destination().parent_path());
  common::AtomicReplace(Destination(), installer_);
  Boot(Phone());
  DownloadFromOffer();
  EXPECT_EQ(Hits(kApkPath), 0);
}

}  // namespace
}  // namespace startup_test

}  // namespace roomshell
