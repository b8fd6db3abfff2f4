// ThreadBacktrace: where another thread of this process is, taken while it
// runs: a hang watch asks where a main thread that has not finished its
// frame is stuck.
//
// The caller reads the process's memory map; then a signal makes the thread
// walk its own stack from the signal's context with StackWalker (no
// allocation, no lock in the handler, the same walk a crash report takes,
// through compiled Lua and the VM's frames), into memory prepared here.
// One capture at a time; any thread but the one asked about.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace crash {

class ThreadBacktrace {
 public:
  static constexpr int kMaxFrames = 64;

  // The frames of `thread`, innermost first (the first the instruction it
  // was at, the others return addresses); empty when it did not answer
  // within `wait` (blocking the signal, or gone).
  static std::vector<uintptr_t> Capture(pthread_t thread, std::chrono::milliseconds wait);
};

}  // namespace crash
