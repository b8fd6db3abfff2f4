/*
 * Advances game time frame by frame and paces the loop. BeginFrame turns elapsed wall time, or a
 * fixed step under the manual clock, into unscaled and scaled totals; WaitForNextFrame waits for a
 * due time that moves on by one frame period per call.
 */
#include "engine/frame_clock.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/errors.h"

namespace engine {

namespace {

int64_t ToNanos(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

// At 60 frames a second the period is 16,666,667 ns, so 60 frames make 1,000,000,020 ns. A rate of
// zero or less counts as 1.
FrameClock::FrameClock(bool manual, int target_frame_rate)
    : manual_(manual),
      // Rounded up, so N frames never add up to less than N / rate seconds.
      frame_nanos_((kNanosPerSecond + std::max(target_frame_rate, 1) - 1) /
                   std::max(target_frame_rate, 1)),
      start_(Clock::now()),
      last_frame_(start_),
      next_due_(start_) {}

void FrameClock::BeginFrame() {
  ++frame_count_;
  int64_t elapsed;
  if (manual_) {
    elapsed = frame_nanos_;
    virtual_real_nanos_ += elapsed;
  } else {
    auto now = Clock::now();
    // The first frame has no predecessor and gets a delta of 0. Later ones are capped, so a
    // two-second stall advances time by 333,333,333 ns.
    elapsed = frame_count_ == 1 ? 0 : std::min(ToNanos(now - last_frame_), kMaxDeltaNanos);
    last_frame_ = now;
  }
  unscaled_delta_nanos_ = elapsed;
  delta_nanos_ = static_cast<int64_t>(std::llround(static_cast<double>(elapsed) * time_scale_));
  unscaled_nanos_ += unscaled_delta_nanos_;
  scaled_nanos_ += delta_nanos_;
}

void FrameClock::WaitForNextFrame() {
  if (manual_) return;
  auto now = Clock::now();
  next_due_ += std::chrono::nanoseconds(frame_nanos_);
  // After a long frame, start counting again instead of rushing to catch up.
  if (next_due_ < now - std::chrono::nanoseconds(frame_nanos_)) next_due_ = now;
  if (next_due_ <= now) return;
  if (waiter_) {
    waiter_(next_due_);
  } else {
    std::this_thread::sleep_until(next_due_);
  }
}

int64_t FrameClock::realtimeNanos() const {
  if (manual_) return virtual_real_nanos_;
  return ToNanos(Clock::now() - start_);
}

void FrameClock::SetTimeScale(double scale) {
  // Written as a negated comparison so that NaN is rejected too. Zero is allowed and stops scaled
  // time while unscaled time runs on.
  if (!(scale >= 0) || !std::isfinite(scale)) {
    throw common::ArgumentOutOfRangeException("timeScale must be a finite value >= 0");
  }
  time_scale_ = scale;
}

}  // namespace engine
