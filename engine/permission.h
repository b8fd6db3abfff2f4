// Permission: the device's runtime permissions, by their Android names
// ("android.permission.ACCESS_FINE_LOCATION", ...).
//
// The host sets them up from its device profile (Configure). A permission
// not configured is granted. One configured as denied with a grant delay is
// granted that many seconds of real time (Time::realtimeSinceStartup) after
// the first RequestUserPermission, as if the user had tapped "allow"; one
// denied without a delay stays denied whatever is requested.
//
// Process-wide, main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

class Permission {
 public:
  static constexpr const char* FineLocation = "android.permission.ACCESS_FINE_LOCATION";
  static constexpr const char* Microphone = "android.permission.RECORD_AUDIO";

  struct Rule {
    bool granted = true;
    // For a denied permission: seconds from the request until the grant.
    std::optional<double> grant_delay;
  };

  static void Configure(std::map<std::string, Rule, std::less<>> rules);
  static void Reset() { Configure({}); }

  static bool HasUserAuthorizedPermission(std::string_view name);
  static void RequestUserPermission(std::string_view name);
  // How often `name` was requested since Configure.
  static int requestCount(std::string_view name);
};

}  // namespace engine
