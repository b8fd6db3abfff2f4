// The network client's time base: 100-ns ticks of a monotonic clock, used
// for the last-receive time, the silence check, request send times and ping
// round trips. Tests replace the source with a manual clock.
#pragma once

#include <cstdint>

namespace nimbra::client {

using TickSource = int64_t (*)();

int64_t NowTicks();
// nullptr restores the monotonic clock. Any thread may read the clock.
void SetTickSource(TickSource source);

}  // namespace nimbra::client
