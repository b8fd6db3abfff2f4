/*
 * Checks how a JSON device profile is turned into a `DeviceProfile`, and which texts are refused.
 * The parser tests hand literal text to `DeviceProfile::Parse` and compare the resulting fields,
 * or require a `common::FormatException` whose message names the offending key. The fixture tests
 * write real files into a temporary folder and go through `DeviceProfile::Load`, which adds what
 * only a file can bring: a folder for relative paths, a path to name in errors, and limits on size
 * and file type.
 */
#include "host/device_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "tests/support/engine_fixture.h"

namespace host {
namespace {

// An empty object is a complete profile: whatever a text leaves out keeps its default, so these
// values are what the other tests get for keys they don't mention. `script_budget` has no default
// number and stays unset, which is why it is tested as a condition.
TEST(DeviceProfile, EmptyObjectIsTheDefaultAndroidPhone) {
  DeviceProfile p = DeviceProfile::Parse("{}");
  EXPECT_TRUE(p.IsAndroid());
  EXPECT_EQ(p.battery, 100);
  EXPECT_EQ(p.wechat.result, WeChatProfile::Result::Code);
  EXPECT_FALSE(p.wechat.code.empty());
  EXPECT_EQ(p.installer.request_statuses, (std::vector<std::string>{"installer_opened"}));
  EXPECT_TRUE(p.PermissionGranted("microphone"));
  EXPECT_FALSE(p.script_budget);
}

// One text sets every section, mostly to values other than the defaults, so a key that was
// accepted but not stored would show up below.
TEST(DeviceProfile, ReadsEverySection) {
  DeviceProfile p = DeviceProfile::Parse(R"({
    "platform": "Android", "battery": 57.9, "room_id": "123456",
    "installed_version_code": 41, "version": 7, "clipboard": "hello",
    "wechat": {"result": "error", "reason": "user_cancelled", "delay": 2},
    "share": {"completes": false, "delay": 0},
    "pick_image": {"result": "base64", "base64": "AAEC", "delay": 1.5},
    "installer": {"request": ["permission_required", "installer_opened"],
                  "status": [{"status": "checking", "seconds": 3}, {"status": "installer_opened"}],
                  "idle": "nothing"},
    "raises": {"__getBattery": "battery service died", "__getRoomID": true},
    "screen": {"width": 720, "height": 1280, "orientation": "portrait"},
    "microphone": {"source": "tone", "frequency": 880, "amplitude": 0.25},
    "location": {"enabled": true, "latitude": 31.2, "longitude": 121.5, "accuracy": 5},
    "permissions": {"microphone": "denied", "location": true},
    "script_budget": 0.5
  })");
  EXPECT_EQ(p.script_budget, 0.5);
  EXPECT_DOUBLE_EQ(p.battery, 57.9);
  EXPECT_EQ(p.room_id, "123456");
  EXPECT_EQ(p.installed_version_code, 41);
  EXPECT_EQ(p.version, 7);
  EXPECT_EQ(p.clipboard, "hello");
  EXPECT_EQ(p.wechat.result, WeChatProfile::Result::Error);
  EXPECT_EQ(p.wechat.reason, "user_cancelled");
  EXPECT_EQ(p.wechat.delay, 2);
  EXPECT_FALSE(p.share.completes);
  EXPECT_EQ(p.pick_image.result, PickImageProfile::Result::Base64);
  EXPECT_EQ(p.pick_image.base64, "AAEC");
  EXPECT_EQ(p.installer.request_statuses,
            (std::vector<std::string>{"permission_required", "installer_opened"}));
  ASSERT_EQ(p.installer.statuses.size(), 2u);
  EXPECT_EQ(p.installer.statuses[0].status, "checking");
  EXPECT_EQ(p.installer.statuses[0].seconds, 3);
  EXPECT_EQ(p.installer.idle_status, "nothing");
  EXPECT_EQ(p.raises.at("__getBattery"), "battery service died");
  // `true` asks for a raise without giving a message, so only the presence of the entry is
  // checked, not its text.
  EXPECT_TRUE(p.raises.contains("__getRoomID"));
  EXPECT_EQ(p.screen.orientation, "portrait");
  EXPECT_EQ(p.microphone.source, MicrophoneProfile::Source::Tone);
  EXPECT_EQ(p.microphone.frequency, 880);
  EXPECT_TRUE(p.location.enabled);
  EXPECT_FALSE(p.PermissionGranted("microphone"));
  // A permission takes a word or a boolean: "denied" refuses the microphone above, and `true`
  // grants the location here.
  EXPECT_TRUE(p.PermissionGranted("location"));
}

// A single string may stand where a list is expected: "request" becomes a list of one, and
// "status" becomes one entry with that status. "raises" may be a plain list of method names
// instead of an object with messages.
TEST(DeviceProfile, ShortFormsOfListsAndStatuses) {
  DeviceProfile p = DeviceProfile::Parse(
      R"({"platform": "iOS", "raises": ["__auth"], "installer": {"request": "installer_unavailable", "status": "checking"}})");
  EXPECT_FALSE(p.IsAndroid());
  EXPECT_TRUE(p.raises.contains("__auth"));
  EXPECT_EQ(p.installer.request_statuses, (std::vector<std::string>{"installer_unavailable"}));
  ASSERT_EQ(p.installer.statuses.size(), 1u);
  EXPECT_EQ(p.installer.statuses[0].status, "checking");
}

// A misspelt key must fail loudly instead of leaving a default in force unnoticed. Nested keys are
// reported by their full path, with an index for list entries, as in `installer.status[0].secs`.
TEST(DeviceProfile, RejectsWhatItDoesNotUnderstandNamingTheKey) {
  struct Case {
    const char* json;
    const char* key;
  };
  // The expected text usually includes the quotes around the key, so a longer path ending in the
  // same word does not match. The key reported need not occur in the input: "pick_image" with the
  // result "file" but no file is blamed on `pick_image.file`. Near the end, 5e1 would be a valid
  // battery level of 50, yet it is refused for the way it is written.
  const Case cases[] = {
      {R"({"batery": 50})", "\"batery\""},
      {R"({"battery": "full"})", "\"battery\""},
      {R"({"battery": 101})", "\"battery\""},
      {R"({"platform": "Symbian"})", "\"platform\""},
      {R"({"installed_version_code": 1.5})", "\"installed_version_code\""},
      {R"({"wechat": {"result": "maybe"}})", "\"wechat.result\""},
      {R"({"wechat": {"delay": -1}})", "\"wechat.delay\""},
      {R"({"wechat": []})", "\"wechat\""},
      {R"({"share": {"complete": true}})", "\"share.complete\""},
      {R"({"pick_image": {"result": "file"}})", "\"pick_image.file\""},
      {R"({"installer": {"request": []}})", "\"installer.request\""},
      {R"({"installer": {"status": [{"seconds": 2}]}})", "\"installer.status[0].status\""},
      {R"({"installer": {"status": [{"status": "checking", "secs": 2}]}})",
       "\"installer.status[0].secs\""},
      {R"({"raises": {"__auth": 3}})", "\"raises.__auth\""},
      {R"({"raises": {"__getBatery": true}})", "\"raises.__getBatery\""},
      {R"({"raises": ["__getBattery", "getRoomID"]})", "getRoomID"},
      {R"({"screen": {"width": 0}})", "\"screen.width\""},
      {R"({"microphone": {"source": "wav"}})", "\"microphone.file\""},
      {R"({"location": {"latitude": 91}})", "\"location.latitude\""},
      {R"({"permissions": {"camera": "maybe"}})", "\"permissions.camera\""},
      {R"({"script_budget": -1})", "\"script_budget\""},
      {R"({"script_budget": "5 s"})", "\"script_budget\""},
      {R"([])", "(profile)"},
      // Numbers the JSON model would read as 0 or infinity, not as written.
      {R"({"battery": 1e999})",
       "\"battery\" is a number the JSON model cannot hold as written (1e999)"},
      {R"({"battery": 5e1})", "\"battery\" is a number"},
      {R"({"screen": {"width": 1.0e999}})", "\"screen.width\" is a number"},
      {R"({"installed_version_code": 99999999999999999999})",
       "\"installed_version_code\" is a number"},
      {R"({"installer": {"status": [{"status": "x", "seconds": 1e2}]}})",
       "\"installer.status[0].seconds\" is a number"},
      {R"(1e999)", "\"(profile)\" is a number"},
  };
  // `ADD_FAILURE` does not leave the test, so one wrongly accepted text still lets the remaining
  // cases run. An exception of another type is not caught here and fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      DeviceProfile::Parse(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const common::FormatException& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  // Text that breaks off is not JSON at all and has no key to blame, so only the exception type is
  // checked.
  EXPECT_THROW(DeviceProfile::Parse("{\"battery\": "), common::FormatException);
}

class DeviceProfileFile : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned to a caller that loads it.
  std::filesystem::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  engine_test::TempDir temp_;
  // Must stay below `temp_`: members are initialised in the order of declaration, and this one
  // reads the folder's path.
  const std::filesystem::path dir_ = temp_.path();
};

// A relative name is joined to the folder holding the profile, not to the working directory, while
// an absolute path stays as written. The test creates neither file, so loading a profile must not
// depend on their being there.
TEST_F(DeviceProfileFile, RelativeFilesAreTakenFromTheProfilesFolder) {
  auto path = Write("phone.json",
                    R"({"pick_image": {"result": "file", "file": "avatar.jpg"},
                        "microphone": {"source": "wav", "file": "/abs/voice.wav"}})");
  DeviceProfile p = DeviceProfile::Load(path);
  EXPECT_EQ(p.pick_image.file, dir_ / "avatar.jpg");
  EXPECT_EQ(p.microphone.file, std::filesystem::path("/abs/voice.wav"));
}

// The message has to carry the path as well, since a parse error alone does not tell which profile
// is broken. A file that does not exist is a different failure with its own exception type.
TEST_F(DeviceProfileFile, ErrorsNameTheFile) {
  auto path = Write("broken.json", R"({"room": "1"})");
  try {
    DeviceProfile::Load(path);
    FAIL() << "accepted";
  } catch (const common::FormatException& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
  EXPECT_THROW(DeviceProfile::Load(dir_ / "missing.json"), common::FileNotFoundException);
}

TEST_F(DeviceProfileFile, OnlyRegularFilesOfProfileSizeAreRead) {
  // Sparse: long on paper, nothing written.
  auto huge = Write("huge.json", "{}");
  // Exactly one byte over the limit, the smallest size that must be refused.
  std::filesystem::resize_file(huge, kMaxProfileBytes + 1);
  auto fits = Write("fits.json", "{\"room_id\": \"7\"}");
  std::filesystem::create_directory(dir_ / "folder.json");
  EXPECT_THROW(DeviceProfile::Load(huge), common::FormatException);
  EXPECT_THROW(DeviceProfile::Load(dir_ / "folder.json"), common::FormatException);
  // A device can be opened and read like a file, but it is not a regular file, so it is refused
  // just as the folder is.
  EXPECT_THROW(DeviceProfile::Load("/dev/null"), common::FormatException);
  EXPECT_EQ(DeviceProfile::Load(fits).room_id, "7");
}

}  // namespace
}  // namespace host
