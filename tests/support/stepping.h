// StepUntil: steps an engine frame by frame until a condition holds, within
// bounds, the way the fixtures wait for what happens outside the frame loop
// (transfers, worker threads, network answers, all in real time). The
// condition is checked before every frame; the answer is its last value, so
// a bound that runs out reads as "did not happen":
//
//   ASSERT_TRUE(test_support::StepUntil(engine, [&] { return done; },
//                                       {.frames = 600, .pause = 1ms}));
//
// Frames are the bound of a wait in virtual time (60 a second on the manual
// clock); wall time is the outer bound of a run that would otherwise never
// end; the pause leaves other threads time between frames that do not yet
// see the condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>

#include "engine/engine.h"

namespace test_support {

struct StepBounds {
  int64_t frames = std::numeric_limits<int64_t>::max();
  // Zero: no bound on wall time.
  std::chrono::milliseconds wall{0};
  std::chrono::microseconds pause{0};
};

inline bool StepUntil(engine::Engine& engine, const std::function<bool()>& done,
                      StepBounds bounds = {}) {
  const auto give_up = std::chrono::steady_clock::now() + bounds.wall;
  engine.RunUntil(
      [&] {
        if (done()) return true;
        if (bounds.wall.count() > 0 && std::chrono::steady_clock::now() > give_up) return true;
        if (bounds.pause.count() > 0) std::this_thread::sleep_for(bounds.pause);
        return false;
      },
      bounds.frames);
  return done();
}

}  // namespace test_support
