/*
 * Converts the integer nanosecond counts of the current engine's FrameClock to seconds as double;
 * the clock is looked up on each call, so nothing is cached here.
 */
#include "engine/time.h"

#include "engine/engine.h"

namespace engine {

namespace {

double Seconds(int64_t nanos) {
  // Converted before dividing, since an integer division would turn a frame shorter than a second
  // into 0.
  return static_cast<double>(nanos) / static_cast<double>(FrameClock::kNanosPerSecond);
}

FrameClock& Clock() { return Engine::Current().clock(); }

}  // namespace

int64_t Time::frameCount() { return Clock().frameCount(); }
double Time::deltaTime() { return Seconds(Clock().deltaNanos()); }
double Time::unscaledDeltaTime() { return Seconds(Clock().unscaledDeltaNanos()); }
double Time::time() { return Seconds(Clock().scaledNanos()); }
double Time::unscaledTime() { return Seconds(Clock().unscaledNanos()); }
double Time::realtimeSinceStartup() { return Seconds(Clock().realtimeNanos()); }
double Time::timeScale() { return Clock().timeScale(); }
void Time::SetTimeScale(double scale) { Clock().SetTimeScale(scale); }

}  // namespace engine
