// The signal that lets a frame wait for work other threads finish: every
// finished web transfer and every worker's result calls Notify, and a frame
// that has tasks waiting for such work (Engine::Step) waits on it until the
// work is done or the frame may wait no longer, instead of leaving those
// tasks to the next frame.
//
// Any thread may notify; the frame loop waits (the main thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "common/mutex.h"

namespace engine {

class FrameWake {
 public:
  // How many notifications there have been; read before checking what was
  // waited for, so that one arriving in between ends the next wait at once.
  static uint64_t Count() {
    State& s = Get();
    common::MutexLock lock(s.mutex);
    return s.count;
  }
  static void Notify() {
    State& s = Get();
    {
      common::MutexLock lock(s.mutex);
      ++s.count;
    }
    s.cv.notify_all();
  }
  // Returns once there was a notification after `seen` or `deadline` passed.
  static void WaitUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    State& s = Get();
    common::UniqueMutexLock lock(s.mutex);
    while (s.count == seen && std::chrono::steady_clock::now() < deadline) {
      lock.WaitUntil(s.cv, deadline);
    }
  }

  FrameWake() = delete;

 private:
  struct State {
    common::Mutex mutex;
    std::condition_variable_any cv;
    uint64_t count ROOMSHELL_GUARDED_BY(mutex) = 0;
  };
  // Never destroyed: a detached worker may notify while the process exits.
  static State& Get() {
    static State* const state = new State;
    return *state;
  }
};

}  // namespace engine
