// Time in 100-nanosecond ticks, the unit the network client stamps packets
// with and the voice file names are made of.
#pragma once

#include <cstdint>

namespace common {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMillisecond = 10'000;

// Ticks of a monotonic clock; only differences are meaningful.
int64_t MonotonicTicks();

// The local wall clock as ticks since 0001-01-01 00:00:00 (local time, so the
// machine's UTC offset is included).
int64_t LocalTicksSinceYearOne();

// The UTC wall clock as ticks since 0001-01-01 00:00:00.
int64_t UtcTicksSinceYearOne();

}  // namespace common
