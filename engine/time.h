// Frame time of the current engine (Engine::Current()).
//
// Under the real clock the values follow the wall clock, with deltaTime
// capped at 1/3 s so a stall does not make game time jump. Under the manual
// clock every Step adds exactly 1/60 s to real time, unscaled time and
// (times timeScale) scaled time, so a 90-second real-time wait passes in
// 5,400 steps and no wall time.
//
// Main thread only.
#pragma once

#include <cstdint>

namespace engine {

class Time {
 public:
  // Frames begun since start-up; 1 during the first Step.
  static int64_t frameCount();
  // Scaled seconds the current frame advanced game time by.
  static double deltaTime();
  static double unscaledDeltaTime();
  // Scaled game time at the start of the current frame.
  static double time();
  // Unscaled game time at the start of the current frame.
  static double unscaledTime();
  // Real seconds since the engine started (virtual under the manual clock).
  static double realtimeSinceStartup();
  static double timeScale();
  // 0 freezes scaled time (and WaitForSeconds); negative values are refused
  // with ArgumentOutOfRangeException.
  static void SetTimeScale(double scale);
};

}  // namespace engine
