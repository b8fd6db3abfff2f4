// The profile's screen, location and permissions as the engine reports them.
#include "host/device_services.h"

#include <gtest/gtest.h>

#include "engine/location.h"
#include "engine/permission.h"
#include "engine/screen.h"

namespace host {
namespace {

class DeviceServicesTest : public ::testing::Test {
 protected:
  ~DeviceServicesTest() override {
    engine::Screen::Reset();
    engine::LocationService::Reset();
    engine::Permission::Reset();
  }
};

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
