/*
 * Hands the screen, location and permission parts of a profile to the engine's static Configure
 * functions, translating the orientation word and the permission names on the way.
 */
#include "host/device_services.h"

#include <cctype>
#include <map>
#include <optional>

#include "engine/location.h"
#include "engine/permission.h"
#include "engine/screen.h"

namespace host {

// Full names pass unchanged and words without a line of their own are upper-cased, so "camera"
// gives android.permission.CAMERA. "storage" needs its own line because upper-casing would give
// android.permission.STORAGE.
std::string AndroidPermissionName(std::string_view profile_name) {
  if (profile_name.starts_with("android.permission.")) return std::string(profile_name);
  if (profile_name == "location") return engine::Permission::FineLocation;
  if (profile_name == "microphone") return engine::Permission::Microphone;
  if (profile_name == "storage") return "android.permission.WRITE_EXTERNAL_STORAGE";
  std::string upper(profile_name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "android.permission." + upper;
}

void InstallDeviceServices(const DeviceProfile& profile) {
  engine::Screen::Configure(profile.screen.width, profile.screen.height,
                            profile.screen.orientation == "portrait"
                                ? engine::ScreenOrientation::Portrait
                                : engine::ScreenOrientation::LandscapeLeft);
  engine::LocationSettings location;
  location.enabled = profile.location.enabled;
  location.has_fix = profile.location.fix;
  location.startup_seconds = profile.location.startup;
  location.fix = {profile.location.latitude, profile.location.longitude, profile.location.accuracy};
  engine::LocationService::Configure(location);
  std::map<std::string, engine::Permission::Rule, std::less<>> rules;
  // Delays are looked up by the profile's own word, not the Android name. When two words lead to
  // one Android name, the later in map order wins: "camera" over "android.permission.CAMERA".
  for (const auto& [name, granted] : profile.permissions) {
    auto delay = profile.permission_delays.find(name);
    rules[AndroidPermissionName(name)] = {granted, delay == profile.permission_delays.end()
                                                       ? std::nullopt
                                                       : std::optional<double>(delay->second)};
  }
  engine::Permission::Configure(std::move(rules));
}

}  // namespace host
