// The profile's screen, location and permissions as the engine reports them.
#include "host/device_services.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "engine/location.h"
#include "engine/permission.h"
#include "engine/screen.h"
#include "tests/support/engine_fixture.h"

namespace host {
namespace {

class DeviceServicesTest : public ::testing::Test {
 protected:
  // Screen, location and permissions are static state shared by the whole process, so each has to
  // be reset here or the next test would start with this test's device.
  ~DeviceServicesTest() override {
    engine::Screen::Reset();
    engine::LocationService::Reset();
    engine::Permission::Reset();
  }
};

// Installs two profiles in a row. The second shows that installing replaces the earlier device
// completely: nothing of the 1080 x 1920 portrait screen or the refused permissions may remain.
TEST_F(DeviceServicesTest, TheProfileBecomesTheEnginesDevice) {
  DeviceProfile p = DeviceProfile::Parse(R"({
    "screen": {"width": 1080, "height": 1920, "orientation": "portrait"},
    "location": {"enabled": true, "latitude": 31.23, "longitude": 121.47, "accuracy": 8},
    "permissions": {"location": "denied", "microphone": true, "android.permission.CAMERA": false}
  })");
  InstallDeviceServices(p);
  EXPECT_EQ(engine::Screen::width(), 1080);
  EXPECT_EQ(engine::Screen::height(), 1920);
  EXPECT_EQ(engine::Screen::orientation(), engine::ScreenOrientation::Portrait);
  EXPECT_TRUE(engine::LocationService::isEnabledByUser());
  // The profile says "location", the engine asks for the full Android name; the check passes only
  // if the short word was translated. The camera entry below uses the full name directly.
  EXPECT_FALSE(engine::Permission::HasUserAuthorizedPermission(engine::Permission::FineLocation));
  EXPECT_TRUE(engine::Permission::HasUserAuthorizedPermission(engine::Permission::Microphone));
  EXPECT_FALSE(engine::Permission::HasUserAuthorizedPermission("android.permission.CAMERA"));

  // The defaults: a landscape-left 1280 x 720 phone with location off and
  // every permission granted.
  InstallDeviceServices(DeviceProfile{});
  EXPECT_EQ(engine::Screen::width(), 1280);
  EXPECT_EQ(engine::Screen::orientation(), engine::ScreenOrientation::LandscapeLeft);
  EXPECT_FALSE(engine::LocationService::isEnabledByUser());
  EXPECT_TRUE(engine::Permission::HasUserAuthorizedPermission(engine::Permission::FineLocation));
}

// Adds a running engine, because delays in the profile pass only as frames are run.
class DelayedDeviceTest : public engine_test::EngineTest {
 protected:
  // This body runs before the base class is destroyed, so the services are reset while the
  // fixture's engine is still there.
  ~DelayedDeviceTest() override {
    engine::LocationService::Reset();
    engine::Permission::Reset();
  }
};

// A number as a permission's value is a delay in seconds between the request and the grant;
// "startup" is the same for the first location. Both are checked shortly before and shortly after
// the moment they fall due, at 60 frames per second.
TEST_F(DelayedDeviceTest, PermissionsGrantedLaterAndLocationsWithoutFix) {
  DeviceProfile p = DeviceProfile::Parse(R"({
    "location": {"enabled": true, "latitude": 1, "longitude": 2, "startup": 3},
    "permissions": {"location": 2.5}
  })");
  InstallDeviceServices(p);
  using engine::Permission;
  EXPECT_FALSE(Permission::HasUserAuthorizedPermission(Permission::FineLocation));
  Permission::RequestUserPermission(Permission::FineLocation);
  engine_->RunFrames(140);  // 2.33 s
  EXPECT_FALSE(Permission::HasUserAuthorizedPermission(Permission::FineLocation));
  // 160 frames in all make 2.67 s, just past the 2.5 s delay.
  engine_->RunFrames(20);
  EXPECT_TRUE(Permission::HasUserAuthorizedPermission(Permission::FineLocation));

  engine::LocationService::Start(50, 50);
  // 170 frames are 2.83 s, short of the 3 s start-up; the 20 that follow bring it to 3.17 s.
  engine_->RunFrames(170);
  EXPECT_EQ(engine::LocationService::status(), engine::LocationServiceStatus::Initializing);
  engine_->RunFrames(20);
  EXPECT_EQ(engine::LocationService::status(), engine::LocationServiceStatus::Running);
  EXPECT_EQ(engine::LocationService::lastData().longitude, 2);

  // With "fix" false the service is enabled but never gets a position, so even 600 frames, or 10
  // s, leave it initializing.
  InstallDeviceServices(DeviceProfile::Parse(R"({"location": {"enabled": true, "fix": false}})"));
  engine::LocationService::Start(50, 50);
  engine_->RunFrames(600);
  EXPECT_EQ(engine::LocationService::status(), engine::LocationServiceStatus::Initializing);
}

// Both sides of the range are tried: negative delays, and values beyond a day, such as 86401, one
// second more than 24 hours. "fix" takes no free text.
TEST(DelayedDeviceProfile, RefusesDelaysAndStartUpsOutOfRange) {
  const char* profiles[] = {
      R"({"permissions": {"camera": -1}})",    R"({"permissions": {"camera": 86401}})",
      R"({"location": {"startup": -0.5}})",    R"({"location": {"startup": 100000.5}})",
      R"({"location": {"fix": "sometimes"}})",
  };
  for (const char* text : profiles)
    EXPECT_THROW(DeviceProfile::Parse(text), common::FormatException) << text;
}

// Short words map to full Android names; a name that is already complete passes through unchanged.
TEST(DevicePermissionNames, ShortWordsAndFullNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"location", "android.permission.ACCESS_FINE_LOCATION"},
      {"microphone", "android.permission.RECORD_AUDIO"},
      {"storage", "android.permission.WRITE_EXTERNAL_STORAGE"},
      {"camera", "android.permission.CAMERA"},
      {"android.permission.READ_CONTACTS", "android.permission.READ_CONTACTS"},
  };
  for (const auto& [word, name] : cases) EXPECT_EQ(AndroidPermissionName(word), name) << word;
}

}  // namespace
}  // namespace host
