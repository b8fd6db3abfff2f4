/*
 * Serves the time from a replaceable function pointer held in one atomic, so readers need no lock
 * and null selects the monotonic clock.
 */
#include "net/net_clock.h"

#include <atomic>

#include "common/ticks.h"

namespace nimbra::client {

namespace {
std::atomic<TickSource> g_source{nullptr};
}

int64_t NowTicks() {
  TickSource source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : common::MonotonicTicks();
}

void SetTickSource(TickSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace nimbra::client
