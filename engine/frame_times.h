// FrameTimes: the work time of the last frames (from the start of a Step to
// its end, on the steady clock), kept for on-screen tools. Holds the last
// kCapacity frames; older ones are dropped. Main thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace engine {

class FrameTimes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 600;

  struct Frame {
    Clock::time_point began;
    Clock::duration took;
  };

  void Add(Clock::time_point began, Clock::duration took) {
    frames_[next_] = Frame{began, took};
    next_ = (next_ + 1) % kCapacity;
    if (size_ < kCapacity) ++size_;
  }
  size_t size() const { return size_; }
  // The i-th newest frame: 0 is the last one.
  const Frame& Newest(size_t i) const { return frames_[(next_ + kCapacity - 1 - i) % kCapacity]; }

 private:
  std::array<Frame, kCapacity> frames_{};
  size_t next_ = 0;
  size_t size_ = 0;
};

}  // namespace engine
