// HangWatch: a frame that the main thread has not finished kLimit after it
// began is a hang, which the player sees as a frozen screen (and a phone's
// system ends an app for). Once for each such frame, the watch's thread
// keeps a "hang" report (startup/error_reporting.h, crash/error_reports.h)
// with the main thread's backtrace, taken where it is stuck
// (crash::ThreadBacktrace), and the Lua stack when a Lua entry runs (read
// at its next instruction, lua::ScriptBudget::VisitRunning), grouped by
// signature like every other report, and logs a line saying so (plain
// level: a loaded machine may make a frame slow without a fault). A frame
// that ends later changes nothing; the script budget, if it interrupts the
// entry, keeps a hang report of its own.
//
// Made on the main thread, which it watches; FrameBegan is called there.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace roomshell {

class HangWatch {
 public:
  static constexpr std::chrono::milliseconds kLimit{2000};
  static constexpr const char* kMessage = "the main thread has not finished a frame in 2 s";

  HangWatch();
  ~HangWatch();
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

  // A frame begins (main thread).
  void FrameBegan();

 private:
  void Watch();
  void Report();

  pthread_t main_;
  std::atomic<std::chrono::steady_clock::duration> frame_began_;
  std::atomic<uint64_t> frame_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace roomshell
