// The device profile's screen, location and permission sections turned into
// the engine's stand-ins (engine::Screen, engine::LocationService,
// engine::Permission), as the phone would report them.
//
// Orientation "landscape" is landscape-left. Location services are on when
// the profile enables them, with its fix after its start-up time, or with
// none at all. Permissions are named in the
// profile by a short word ("location", "microphone", "camera", "storage")
// or by their full Android name ("android.permission.CAMERA"); a permission
// the profile does not list is granted; one given as a number of seconds is
// granted that long after the shell first asks for it.
#pragma once

#include <string>
#include <string_view>

#include "host/device_profile.h"

namespace host {

// The Android name of a profile's permission word.
std::string AndroidPermissionName(std::string_view profile_name);
void InstallDeviceServices(const DeviceProfile& profile);

}  // namespace host
