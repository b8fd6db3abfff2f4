#include "lua/script_budget.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "lua/lua_profiler.h"

namespace lua {

namespace {

double default_seconds = ScriptBudget::kDefaultSeconds;

// LuaJIT's own SIGPROF handler, which sets the profiler's flag.
std::atomic<void (*)(int)> profiler_trigger{nullptr};

int InterruptSignal() { return SIGRTMIN + 5; }

void NoProfileSample(void*, lua_State*, int, int) {}

// How many times InterruptRunning was called.
std::atomic<uint64_t> interrupt_requests{0};

// The visitors VisitRunning holds, by owner, and how many times it was
// asked to visit.
struct Visits {
  common::Mutex mutex;
  std::map<const void*, std::shared_ptr<const ScriptBudget::Visitor>> visitors
      ROOMSHELL_GUARDED_BY(mutex);
};
Visits& TheVisits() {
  static Visits visits;
  return visits;
}
std::atomic<uint64_t> visit_requests{0};
std::atomic<uint64_t> next_budget_id{0};

// The last interruption raised on this thread, with the entry it stopped
// and the error text it raised.
struct LastInterruption {
  uint64_t budget = 0;  // ScriptBudget::id_
  uint64_t entry = 0;
  std::string text;
  ScriptBudget::Interruption what;
  bool taken = true;
};
thread_local LastInterruption last_interruption;

constexpr int kMaxFrames = 64;

std::vector<std::shared_ptr<const ScriptBudget::Visitor>> CurrentVisitors() {
  Visits& visits = TheVisits();
  common::MutexLock lock(visits.mutex);
  std::vector<std::shared_ptr<const ScriptBudget::Visitor>> list;
  for (const auto& [owner, visitor] : visits.visitors) list.push_back(visitor);
  return list;
}

}  // namespace

thread_local ScriptBudget* ScriptBudget::current_ = nullptr;

void ScriptBudget::SetDefaultSeconds(double seconds) {
  default_seconds = seconds > 0 ? seconds : 0;
}
double ScriptBudget::DefaultSeconds() { return default_seconds; }

void ScriptBudget::InterruptRunning() { interrupt_requests.fetch_add(1); }

std::optional<ScriptBudget::Interruption> ScriptBudget::TakeInterruption(
    const std::string& message) {
  LastInterruption& last = last_interruption;
  if (last.taken || !message.ends_with(last.text)) return std::nullopt;
  last.taken = true;
  return std::move(last.what);
}

void ScriptBudget::VisitRunning(const void* owner, Visitor visitor) {
  Visits& visits = TheVisits();
  {
    common::MutexLock lock(visits.mutex);
    if (!visitor) {
      visits.visitors.erase(owner);
      return;
    }
    visits.visitors[owner] = std::make_shared<const Visitor>(std::move(visitor));
  }
  visit_requests.fetch_add(1);
}

struct ScriptBudget::Watchdog {
  common::Mutex mutex;
  std::condition_variable_any wake;
  bool stop ROOMSHELL_GUARDED_BY(mutex) = false;
  std::thread thread;
};

ScriptBudget::ScriptBudget(lua_State* L, double seconds)
    : L_(L), seconds_(seconds), id_(next_budget_id.fetch_add(1) + 1), outer_(current_) {
  std::snprintf(message_, sizeof message_, "script ran for more than %g s", seconds_);
  current_ = this;
  static const bool handler_installed = [] {
    struct sigaction action = {};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(InterruptSignal(), &action, nullptr);
    return true;
  }();
  (void)handler_installed;
  // Line mode makes every compiled trace check the profiler's flag; the
  // interval (an hour of CPU time) keeps its timer out of the way.
  // (When --profile samples the state, that runs it in line mode too.)
  if (!LuaProfiler::Start(L_)) luaJIT_profile_start(L_, "li3600000", NoProfileSample, nullptr);
  struct sigaction profiler = {};
  if (sigaction(SIGPROF, nullptr, &profiler) == 0 && !(profiler.sa_flags & SA_SIGINFO) &&
      profiler.sa_handler != SIG_DFL && profiler.sa_handler != SIG_IGN)
    profiler_trigger.store(profiler.sa_handler);

  watchdog_ = std::make_unique<Watchdog>();
  pthread_t lua_thread = pthread_self();
  const auto budget = std::chrono::duration<double>(seconds_);
  const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min(std::chrono::duration<double>(0.1),
               std::max(std::chrono::duration<double>(0.005), budget / 20)));
  // Read here, not on the new thread: a request made after the budget
  // exists is one to act on, however late the thread starts.
  const uint64_t requests_before = interrupt_requests.load();
  const uint64_t visits_before = visit_requests.load();
  watchdog_->thread = std::thread([this, lua_thread, budget, tick, requests_before, visits_before] {
    uint64_t seen = 0;
    uint64_t requests = requests_before;
    uint64_t visits = visits_before;
    auto since = std::chrono::steady_clock::now();
    common::UniqueMutexLock lock(watchdog_->mutex);
    while (!watchdog_->stop) {
      lock.WaitFor(watchdog_->wake, tick);
      if (watchdog_->stop) break;
      uint64_t running = running_.load(std::memory_order_relaxed);
      auto now = std::chrono::steady_clock::now();
      if (uint64_t r = interrupt_requests.load(); r != requests) {
        requests = r;
        if (running != 0) quitting_.store(running, std::memory_order_relaxed);
      }
      if (uint64_t v = visit_requests.load(); v != visits) {
        visits = v;
        if (running != 0) visiting_.store(running, std::memory_order_relaxed);
      }
      if (running != seen) {
        seen = running;
        since = now;
      }
      if (running == 0) continue;
      const bool expired = quitting_.load(std::memory_order_relaxed) == running ||
                           (since != now && now - since >= budget);
      if (!expired && visiting_.load(std::memory_order_relaxed) != running) continue;
      // Sent again every tick while the entry runs on, in case the first
      // one came while Lua's hooks were being changed.
      if (expired) expired_.store(running, std::memory_order_relaxed);
      union sigval value;
      value.sival_ptr = this;
      pthread_sigqueue(lua_thread, InterruptSignal(), value);
    }
  });
}

ScriptBudget::~ScriptBudget() {
  {
    common::MutexLock lock(watchdog_->mutex);
    watchdog_->stop = true;
  }
  watchdog_->wake.notify_all();
  // A signal sent before the join is handled when the join returns.
  watchdog_->thread.join();
  LuaProfiler::Stop(L_);
  luaJIT_profile_stop(L_);
  if (hooked_.load()) Disarm();
  // The budgets of a thread form a chain from the newest; one may end
  // before a newer one (two states, the older closed first), so it is
  // taken out wherever it is, never left for a newer budget to return to.
  if (current_ == this) {
    current_ = outer_;
  } else {
    for (ScriptBudget* b = current_; b != nullptr; b = b->outer_) {
      if (b->outer_ == this) {
        b->outer_ = outer_;
        break;
      }
    }
  }
}

void ScriptBudget::Disarm() {
  hooked_.store(false, std::memory_order_relaxed);
  lua_sethook(L_, nullptr, 0, 0);
}

void ScriptBudget::OnSignal(int, siginfo_t* info, void*) {
  if (info->si_code != SI_QUEUE) return;
  auto* budget = static_cast<ScriptBudget*>(info->si_value.sival_ptr);
  if (budget == nullptr) return;
  uint64_t running = budget->running_.load(std::memory_order_relaxed);
  if (running == 0 || (budget->expired_.load(std::memory_order_relaxed) != running &&
                       budget->visiting_.load(std::memory_order_relaxed) != running))
    return;
  int saved_errno = errno;
  // The interpreter runs the hook at its next instruction; the profiler's
  // flag sends a compiled trace back to the interpreter first.
  budget->hooked_.store(true, std::memory_order_relaxed);
  lua_sethook(budget->L_, Hook, LUA_MASKCOUNT, 1);
  // Only while the profiler runs: it restores the old handler when it stops.
  struct sigaction profiler = {};
  auto trigger = profiler_trigger.load();
  if (trigger != nullptr && sigaction(SIGPROF, nullptr, &profiler) == 0 &&
      !(profiler.sa_flags & SA_SIGINFO) && profiler.sa_handler == trigger)
    trigger(SIGPROF);
  errno = saved_errno;
}

void ScriptBudget::Hook(lua_State* L, lua_Debug* ar) {
  ScriptBudget* budget = current_;
  uint64_t running = budget != nullptr ? budget->running_.load(std::memory_order_relaxed) : 0;
  if (running != 0 && budget->visiting_.load(std::memory_order_relaxed) == running) {
    budget->visiting_.store(0, std::memory_order_relaxed);
    // Taken from the count hook, so the visitor's own Lua calls (a
    // traceback) do not run it again.
    lua_sethook(L, nullptr, 0, 0);
    bool quit = false;
    for (const auto& visitor : CurrentVisitors()) {
      if ((*visitor)(L)) quit = true;
    }
    if (quit) {
      budget->quitting_.store(running, std::memory_order_relaxed);
      budget->expired_.store(running, std::memory_order_relaxed);
    }
    if (budget->expired_.load(std::memory_order_relaxed) == running)
      lua_sethook(L, Hook, LUA_MASKCOUNT, 1);
  }
  if (running == 0 || budget->expired_.load(std::memory_order_relaxed) != running) {
    if (budget != nullptr) budget->Disarm();
    return;
  }
  const bool quitting = budget->quitting_.load(std::memory_order_relaxed) == running;
  const char* text = quitting ? kQuitMessage : budget->message_;
  // Where the thread was, once per entry (a pcall loop comes here again).
  LastInterruption& last = last_interruption;
  if (last.budget != budget->id_ || last.entry != running) {
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    last.budget = budget->id_;
    last.entry = running;
    last.text = text;
    last.what.quitting = quitting;
    last.what.frames.clear();
    // Past this hook's own frame.
    for (int i = 1; i < n; ++i) last.what.frames.push_back(reinterpret_cast<uintptr_t>(frames[i]));
    last.taken = false;
  }
  // Where the loop runs, as luaL_error would say it.
  if (lua_getinfo(L, "Sl", ar) != 0 && ar->currentline > 0)
    lua_pushfstring(L, "%s:%d: %s", ar->short_src, ar->currentline, text);
  else
    lua_pushstring(L, text);
  lua_error(L);
}

}  // namespace lua
