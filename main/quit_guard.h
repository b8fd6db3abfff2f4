// QuitGuard: SIGINT, SIGTERM and a real-time --seconds bound end roomshell
// promptly even while a script is stuck.
//
// The frame loop sees a quit request at its next frame and quits the normal
// way. A stuck script holds that frame, so the guard's thread, on a request,
// also interrupts the Lua entry that is running (lua::ScriptBudget), which
// gives the frame back. If the frame loop has still not ended kGrace after
// the request (a script stuck outside Lua, or one without a budget), the
// guard logs why and ends the process at once: 128 + the signal's number
// (130, 143), or 3 for the --seconds bound.
//
// The desktop window is heard the same way: while a frame has run for more
// than kHeld, the guard has the running Lua entry ask the window, on the
// main thread, whether it was closed (lua::ScriptBudget::VisitRunning), and
// a closed window interrupts the entry, so the loop sees the close at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace roomshell {

class QuitGuard {
 public:
  static constexpr std::chrono::milliseconds kGrace{1500};
  static constexpr std::chrono::milliseconds kHeld{250};

  // Installs the handlers of SIGINT and SIGTERM.
  static void InstallSignalHandlers();
  // The signal that asked to quit, or 0.
  static int Signal();

  // `real_seconds`: the run's bound on the real clock, if any.
  // `window_closed`: whether the window was closed, asked on the main
  // thread while a script holds the frame (none without a window).
  explicit QuitGuard(std::optional<double> real_seconds,
                     std::function<bool()> window_closed = nullptr);
  ~QuitGuard();
  QuitGuard(const QuitGuard&) = delete;
  QuitGuard& operator=(const QuitGuard&) = delete;

  // The frame loop has ended: from here the quit is the normal one.
  void LoopEnded() { loop_ended_.store(true); }
  // A frame begins (main thread).
  void FrameBegan() { frame_began_.store(std::chrono::steady_clock::now().time_since_epoch()); }

 private:
  void Watch(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::function<bool()> window_closed_;
  std::atomic<std::chrono::steady_clock::duration> frame_began_{};
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace roomshell
