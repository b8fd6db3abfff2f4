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
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace roomshell {

class QuitGuard {
 public:
  static constexpr std::chrono::milliseconds kGrace{1500};

  // Installs the handlers of SIGINT and SIGTERM.
  static void InstallSignalHandlers();
  // The signal that asked to quit, or 0.
  static int Signal();

  // `real_seconds`: the run's bound on the real clock, if any.
  explicit QuitGuard(std::optional<double> real_seconds);
  ~QuitGuard();
  QuitGuard(const QuitGuard&) = delete;
  QuitGuard& operator=(const QuitGuard&) = delete;

  // The frame loop has ended: from here the quit is the normal one.
  void LoopEnded() { loop_ended_.store(true); }

 private:
  void Watch(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace roomshell
