// LocationService: the device's location service as the shell sees it.
//
// The host sets it up from its device profile (Configure; Reset restores a
// device whose user has location services switched off). Start moves a
// service the user has enabled to Initializing; once `startup_seconds` of
// real time (Time::realtimeSinceStartup, virtual under the manual clock)
// have passed it is Running with the configured fix, or stays Initializing
// for ever when the device gets no fix. Start on a device whose services
// are off, or without the permission "android.permission.ACCESS_FINE_LOCATION"
// (engine/permission.h), gives Failed. Stop returns it to Stopped. lastData() is the fix
// while Running and zeros otherwise.
//
// Process-wide, main thread only.
#pragma once

namespace engine {

enum class LocationServiceStatus { Stopped, Initializing, Running, Failed };

struct LocationInfo {
  double latitude = 0;
  double longitude = 0;
  double horizontalAccuracy = 0;
};

struct LocationSettings {
  bool enabled = false;
  bool has_fix = true;
  double startup_seconds = 0.5;
  LocationInfo fix;
};

class LocationService {
 public:
  static void Configure(LocationSettings settings);
  static void Reset() { Configure({}); }

  static bool isEnabledByUser();
  static LocationServiceStatus status();
  // The accuracy and distance are what the caller asked for; the simulated
  // service records them (lastRequest) and reports its configured fix.
  static void Start(float desiredAccuracyInMeters, float updateDistanceInMeters);
  static void Stop();
  static LocationInfo lastData();

  struct Request {
    float desiredAccuracyInMeters = 0;
    float updateDistanceInMeters = 0;
    int starts = 0;
    int stops = 0;
  };
  static const Request& lastRequest();
};

}  // namespace engine
