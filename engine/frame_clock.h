// The frame clock behind Time: counts frames and keeps scaled, unscaled and
// real time in integer nanoseconds, so that long waits under the manual clock
// land on exact frame counts (1/60 s per frame, rounded up).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace engine {

class FrameClock {
 public:
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;
  static constexpr int64_t kMaxDeltaNanos = kNanosPerSecond / 3;

  FrameClock(bool manual, int target_frame_rate);

  // Begins a frame: counts it and advances the times.
  void BeginFrame();
  // Sleeps until the next frame is due (real clock only).
  void WaitForNextFrame();
  // Replaces the sleep between frames: `waiter` is called with the time the
  // next frame is due and may return early (a desktop window waits for its
  // events this way, so input wakes the loop and idling stays cheap). An
  // empty waiter restores the plain sleep.
  using Waiter = std::function<void(std::chrono::steady_clock::time_point due)>;
  void SetWaiter(Waiter waiter) { waiter_ = std::move(waiter); }

  // When the frame after this one is due (real clock; the past when the
  // loop runs late).
  std::chrono::steady_clock::time_point nextFrameDue() const {
    return next_due_ + std::chrono::nanoseconds(frame_nanos_);
  }
  bool manual() const { return manual_; }
  int64_t frameCount() const { return frame_count_; }
  int64_t frameNanos() const { return frame_nanos_; }
  int64_t scaledNanos() const { return scaled_nanos_; }
  int64_t unscaledNanos() const { return unscaled_nanos_; }
  int64_t deltaNanos() const { return delta_nanos_; }
  int64_t unscaledDeltaNanos() const { return unscaled_delta_nanos_; }
  // Real time since start-up: virtual under the manual clock, otherwise the
  // wall clock now (not only at the frame start).
  int64_t realtimeNanos() const;
  double timeScale() const { return time_scale_; }
  void SetTimeScale(double scale);

 private:
  using Clock = std::chrono::steady_clock;

  bool manual_;
  int64_t frame_nanos_;
  Clock::time_point start_;
  Clock::time_point last_frame_;
  Clock::time_point next_due_;
  int64_t frame_count_ = 0;
  int64_t scaled_nanos_ = 0;
  int64_t unscaled_nanos_ = 0;
  int64_t delta_nanos_ = 0;
  int64_t unscaled_delta_nanos_ = 0;
  int64_t virtual_real_nanos_ = 0;
  double time_scale_ = 1.0;
  Waiter waiter_;
};

}  // namespace engine
