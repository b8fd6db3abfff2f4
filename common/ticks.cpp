/*
 * Reads the system's steady and wall clocks in nanoseconds, divides by 100 to get ticks, and
 * shifts wall-clock values from the 1970 epoch to year one.
 */
#include "common/ticks.h"

#include <chrono>
#include <ctime>

namespace common {
namespace {
// Ticks between 0001-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;

int64_t UnixNowTicks() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}
}  // namespace

int64_t MonotonicTicks() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

int64_t UtcTicksSinceYearOne() { return kUnixEpochTicks + UnixNowTicks(); }

int64_t LocalTicksSinceYearOne() {
  int64_t unix_ticks = UnixNowTicks();
  std::time_t seconds = static_cast<std::time_t>(unix_ticks / kTicksPerSecond);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is the offset east of UTC in seconds, daylight saving included: two hours east adds
  // 7200 * 10,000,000 ticks.
  return kUnixEpochTicks + unix_ticks + static_cast<int64_t>(local.tm_gmtoff) * kTicksPerSecond;
}

}  // namespace common
