/*
 * Simulates a location service with one process-wide state record and no timer. Start stamps the
 * time, and the step from Initializing to Running is taken inside status() when a caller asks,
 * which is why lastData() goes through it. Configure replaces the whole record, wiping the request
 * counts and any start in progress.
 */
#include "engine/location.h"

#include "engine/engine.h"
#include "engine/permission.h"
#include "engine/time.h"

namespace engine {
namespace {

struct State {
  LocationSettings settings;
  LocationServiceStatus status = LocationServiceStatus::Stopped;
  double started_at = 0;
  LocationService::Request request;
};

State& Current() {
  static State state;
  return state;
}

// Time stands at 0 while there is no engine to supply a clock.
double Now() { return Engine::TryCurrent() != nullptr ? Time::realtimeSinceStartup() : 0; }

}  // namespace

void LocationService::Configure(LocationSettings settings) {
  Current() = State{};
  Current().settings = settings;
}

bool LocationService::isEnabledByUser() { return Current().settings.enabled; }

LocationServiceStatus LocationService::status() {
  State& s = Current();
  // Started at 10 with startup_seconds 0.5, a query at 10.4 still gives Initializing and one at
  // 10.5 switches to Running.
  if (s.status == LocationServiceStatus::Initializing && s.settings.has_fix &&
      Now() - s.started_at >= s.settings.startup_seconds) {
    s.status = LocationServiceStatus::Running;
  }
  return s.status;
}

void LocationService::Start(float desiredAccuracyInMeters, float updateDistanceInMeters) {
  State& s = Current();
  s.request.desiredAccuracyInMeters = desiredAccuracyInMeters;
  s.request.updateDistanceInMeters = updateDistanceInMeters;
  // Counted before the checks, so failed and repeated starts show up too.
  ++s.request.starts;
  // As on a phone, the service cannot start without the location right.
  if (!s.settings.enabled || !Permission::HasUserAuthorizedPermission(Permission::FineLocation)) {
    s.status = LocationServiceStatus::Failed;
    return;
  }
  // Keeping the old started_at means a repeated Start does not restart the wait.
  if (s.status == LocationServiceStatus::Running || s.status == LocationServiceStatus::Initializing)
    return;
  s.status = LocationServiceStatus::Initializing;
  s.started_at = Now();
}

void LocationService::Stop() {
  State& s = Current();
  ++s.request.stops;
  s.status = LocationServiceStatus::Stopped;
}

LocationInfo LocationService::lastData() {
  if (status() != LocationServiceStatus::Running) return {};
  return Current().settings.fix;
}

const LocationService::Request& LocationService::lastRequest() { return Current().request; }

}  // namespace engine
