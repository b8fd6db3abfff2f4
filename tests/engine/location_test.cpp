// The device stand-ins the picture and location services read: the screen's
// framebuffer, the location service and the runtime permissions, on the
// manual clock so their delays pass without waiting.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "engine/location.h"
#include "engine/permission.h"
#include "engine/screen.h"
#include "engine/time.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::LocationService;
using engine::LocationServiceStatus;
using engine::Permission;
using engine::Screen;
using engine::ScreenOrientation;

class DeviceTest : public engine_test::EngineTest {
 protected:
  ~DeviceTest() override {
    Screen::Reset();
    LocationService::Reset();
    Permission::Reset();
  }
  // Adding 0.5 before the cast rounds to the nearest frame, so a product just under a whole number
  // does not lose one: 1.1 s gives 66 frames.
  void Advance(double seconds) { engine_->RunFrames(static_cast<int64_t>(seconds * 60 + 0.5)); }
};

TEST_F(DeviceTest, TheScreenHasTheConfiguredSizeAndOrientation) {
  EXPECT_EQ(Screen::width(), Screen::kDefaultWidth);
  EXPECT_EQ(Screen::height(), Screen::kDefaultHeight);
  EXPECT_EQ(Screen::orientation(), ScreenOrientation::LandscapeLeft);

  // The white pixel is a marker: if Configure kept the old buffer, it would still be at (0, 0) for
  // the check below.
  Screen::framebuffer().SetPixel(0, 0, engine::Color::White());
  Screen::Configure(1080, 1920, ScreenOrientation::Portrait);
  EXPECT_EQ(Screen::width(), 1080);
  EXPECT_EQ(Screen::height(), 1920);
  EXPECT_EQ(Screen::orientation(), ScreenOrientation::Portrait);
  EXPECT_EQ(Screen::framebuffer().width(), 1080);
  EXPECT_EQ(Screen::framebuffer().format(), engine::PixelFormat::RGB24);
  // A new framebuffer starts as the background.
  EXPECT_EQ(Screen::framebuffer().GetPixel(0, 0), Screen::framebuffer().GetPixel(1079, 1919));
  EXPECT_NE(Screen::framebuffer().GetPixel(0, 0), engine::Color::White());

  // A refused size keeps the screen it had.
  EXPECT_THROW(Screen::Configure(0, 100, ScreenOrientation::Portrait),
               common::ArgumentOutOfRangeException);
  EXPECT_THROW(Screen::Configure(100, 16385, ScreenOrientation::Portrait),
               common::ArgumentOutOfRangeException);
  // Both refused calls carry another width, 0 and 100, so a size stored before it was checked
  // would show here.
  EXPECT_EQ(Screen::width(), 1080);

  Screen::Reset();
  EXPECT_EQ(Screen::width(), Screen::kDefaultWidth);
  EXPECT_EQ(Screen::orientation(), ScreenOrientation::LandscapeLeft);
}

TEST_F(DeviceTest, TheLocationServiceStartsAfterItsDelay) {
  engine::LocationSettings s;
  s.enabled = true;
  s.startup_seconds = 2;
  s.fix = {31.23, 121.47, 8};
  LocationService::Configure(s);
  EXPECT_TRUE(LocationService::isEnabledByUser());
  // Configure only describes the device; the service stays stopped until Start.
  EXPECT_EQ(LocationService::status(), LocationServiceStatus::Stopped);

  LocationService::Start(50, 50);
  EXPECT_EQ(LocationService::lastRequest().desiredAccuracyInMeters, 50);
  EXPECT_EQ(LocationService::lastRequest().updateDistanceInMeters, 50);
  EXPECT_EQ(LocationService::status(), LocationServiceStatus::Initializing);
  EXPECT_EQ(LocationService::lastData().latitude, 0);  // no fix yet
  // 60 frames make 1 s of the 2 s start-up. The next 66 bring it to 2.1 s, just past the delay, so
  // the checks close in on it from both sides.
  Advance(1);
  EXPECT_EQ(LocationService::status(), LocationServiceStatus::Initializing);
  Advance(1.1);
  EXPECT_EQ(LocationService::status(), LocationServiceStatus::Running);
  EXPECT_EQ(LocationService::lastData().latitude, 31.23);
  EXPECT_EQ(LocationService::lastData().longitude, 121.47);

  LocationService::Stop();
  EXPECT_EQ(LocationService::status(), LocationServiceStatus::Stopped);
  // Stop drops the fix but keeps the request record, so the start and stop counts can still be
  // read afterwards.
  EXPECT_EQ(LocationService::lastData().longitude, 0);
  EXPECT_EQ(LocationService::lastRequest().starts, 1);
  EXPECT_EQ(LocationService::lastRequest().stops, 1);
}

TEST_F(DeviceTest, TheLocationServiceWithoutFixOrSwitchedOff) {
  engine::LocationSettings no_fix;
  no_fix.enabled = true;
  no_fix.has_fix = false;
  LocationService::Configure(no_fix);
  LocationService::Start(50, 50);
  // Without a fix the service neither fails nor gives up: after 3600 frames it is still
  // initializing.
  Advance(60);
  EXPECT_EQ(LocationService::status(), LocationServiceStatus::Initializing);

  // Switched on, but the app may not read the location.
  engine::LocationSettings with_fix;
  with_fix.enabled = true;
  with_fix.fix = {10, 20, 5};
  LocationService::Configure(with_fix);
  // The pair is whether the permission is granted now and after how many seconds a request grants
  // it; nullopt means a request never does.
  Permission::Configure({{Permission::FineLocation, {false, std::nullopt}}});
  LocationService::Start(50, 50);
  // No frame runs between Start and this check, so the refusal is immediate and does not wait for
  // the start-up delay.
  EXPECT_EQ(LocationService::status(), LocationServiceStatus::Failed);
  EXPECT_EQ(LocationService::lastData().latitude, 0);
  // With the permission restored, the failure below can only come from the service being switched
  // off.
  Permission::Reset();

  LocationService::Reset();  // services off
  EXPECT_FALSE(LocationService::isEnabledByUser());
  LocationService::Start(50, 50);
  EXPECT_EQ(LocationService::status(), LocationServiceStatus::Failed);
  EXPECT_EQ(LocationService::lastData().latitude, 0);
}

TEST_F(DeviceTest, PermissionsAreGrantedDeniedOrGrantedAfterADelay) {
  Permission::Configure({{"android.permission.CAMERA", {false, std::nullopt}},
                         {Permission::FineLocation, {false, 3.0}},
                         {Permission::Microphone, {true, std::nullopt}}});
  EXPECT_TRUE(Permission::HasUserAuthorizedPermission(Permission::Microphone));
  // A permission that was not configured counts as granted, so only the refusals need listing.
  EXPECT_TRUE(Permission::HasUserAuthorizedPermission("android.permission.NOT_CONFIGURED"));
  EXPECT_FALSE(Permission::HasUserAuthorizedPermission("android.permission.CAMERA"));
  EXPECT_FALSE(Permission::HasUserAuthorizedPermission(Permission::FineLocation));

  // The delay counts from the first request, not from the start.
  Advance(5);
  EXPECT_FALSE(Permission::HasUserAuthorizedPermission(Permission::FineLocation));
  Permission::RequestUserPermission(Permission::FineLocation);
  Advance(2);
  // The second request comes 2 s after the first and must not restart the wait. At the last check
  // 3.1 s have passed since the first request but only 1.1 s since this one, and the permission is
  // granted.
  Permission::RequestUserPermission(Permission::FineLocation);
  EXPECT_FALSE(Permission::HasUserAuthorizedPermission(Permission::FineLocation));
  Advance(1.1);
  EXPECT_TRUE(Permission::HasUserAuthorizedPermission(Permission::FineLocation));
  EXPECT_EQ(Permission::requestCount(Permission::FineLocation), 2);

  // A plain denial stays whatever is asked.
  Permission::RequestUserPermission("android.permission.CAMERA");
  Advance(100);
  EXPECT_FALSE(Permission::HasUserAuthorizedPermission("android.permission.CAMERA"));
}

}  // namespace
