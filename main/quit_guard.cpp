#include "main/quit_guard.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

#include "engine/log.h"
#include "lua/script_budget.h"

namespace roomshell {

namespace {

// Written by the handler, read by the guard's thread: a lock-free atomic is
// safe in both places, where a volatile sig_atomic_t is only safe for the
// thread the signal interrupts.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int signal) { g_signal.store(signal, std::memory_order_relaxed); }

constexpr std::chrono::milliseconds kPoll{20};
// How often a held frame asks the window.
constexpr std::chrono::milliseconds kWindowPoll{100};

}  // namespace

void QuitGuard::InstallSignalHandlers() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

int QuitGuard::Signal() { return g_signal.load(std::memory_order_relaxed); }

QuitGuard::QuitGuard(std::optional<double> real_seconds, std::function<bool()> window_closed)
    : window_closed_(std::move(window_closed)) {
  FrameBegan();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (real_seconds)
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(*real_seconds));
  thread_ = std::thread([this, deadline] { Watch(deadline); });
}

QuitGuard::~QuitGuard() {
  stop_.store(true);
  thread_.join();
  if (window_closed_) lua::ScriptBudget::VisitRunning(this, nullptr);
}

void QuitGuard::Watch(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::optional<std::chrono::steady_clock::time_point> asked;
  std::chrono::steady_clock::time_point window_asked;
  int status = 3;
  while (!stop_.load() && !loop_ended_.load()) {
    std::this_thread::sleep_for(kPoll);
    const auto now = std::chrono::steady_clock::now();
    if (window_closed_ && now - window_asked >= kWindowPoll &&
        now.time_since_epoch() - frame_began_.load() > kHeld) {
      window_asked = now;
      lua::ScriptBudget::VisitRunning(this, [this](lua_State*) { return window_closed_(); });
    }
    if (!asked) {
      if (int signal = g_signal.load(std::memory_order_relaxed); signal != 0) {
        status = 128 + signal;
      } else if (!deadline || now < *deadline) {
        continue;
      }
      asked = now;
      lua::ScriptBudget::InterruptRunning();
      continue;
    }
    if (now - *asked < kGrace || loop_ended_.load()) continue;
    engine::Log::Error("[roomshell] a script does not give the frame back; exiting at once (" +
                       std::to_string(status) + ")");
    ::_exit(status);
  }
}

}  // namespace roomshell
