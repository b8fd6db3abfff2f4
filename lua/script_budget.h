// ScriptBudget: a wall-time limit on every entry from the shell into Lua.
//
// An entry is the outermost protected call the shell makes into a state
// ("Main", "Update", a UI handler, a listener, a callback); calls Lua makes
// back into the shell and from there into Lua again belong to it. When one
// runs for longer than the budget, the script is interrupted with the Lua
// error "script ran for more than S s", raised where it runs, so it ends the
// entry like any other error (with its traceback, through the script error
// sink) and the frame loop goes on. A `pcall` in the script does not save a
// loop: the error is raised again at the next instruction until the entry
// has returned to the shell.
//
// How: a watchdog thread per state sees an entry that is still running after
// the budget and signals the thread that runs the state's Lua. The signal
// handler sets a count hook (which the interpreter runs at the next
// instruction) and fires LuaJIT's profiler trigger: the state runs with the
// profiler on (at an interval of an hour of CPU time), so its compiled
// traces check the profiler's flag and leave to the interpreter when it is
// set. Loops in coroutines and JIT-compiled loops end the same way. Code
// outside Lua (a C function, the shell's own code) is not interrupted; the
// error comes at the next Lua instruction.
//
// VisitRunning uses the same path to run a function at the next Lua
// instruction of a running entry, without interrupting it.
//
// The cost of an entry is a thread-local counter and two relaxed atomic
// stores (docs/performance.md). One budget per thread that runs Lua; a
// state given a budget must run its Lua on the thread that gave it.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lua/lua_api.h"

namespace lua {

class ScriptBudget {
 public:
  static constexpr double kDefaultSeconds = 5;

  // The budget that Lua hosts give their state (--script-budget, the device
  // profile); 0 turns the budget off. Main thread, before the host starts.
  static void SetDefaultSeconds(double seconds);
  static double DefaultSeconds();

  // Puts `L`'s entries under `seconds` of wall time; called on the thread
  // that runs its Lua. Ends with the state (destroy it before lua_close).
  ScriptBudget(lua_State* L, double seconds);
  ~ScriptBudget();
  ScriptBudget(const ScriptBudget&) = delete;
  ScriptBudget& operator=(const ScriptBudget&) = delete;

  double seconds() const { return seconds_; }

  // Interrupts the entry each state with a budget is running now, if any,
  // with the Lua error kQuitMessage; the entries after it run as usual (the
  // program's quit path may call Lua). Any thread; the watchdogs act within
  // their tick (at most 0.1 s).
  static void InterruptRunning();
  static constexpr const char* kQuitMessage = "script interrupted: the program is quitting";
  // The error text of an interrupted entry.
  const char* message() const { return message_; }

  // Has the visitors run once on the thread of each entry running now (if
  // any), at its next Lua instruction, where the state may be read (a
  // traceback taken) and the thread's own services used; when one answers
  // true, that entry is interrupted with kQuitMessage as by
  // InterruptRunning. This is how a program keeps hearing its window, and
  // learns where a script that holds the frame is. `visitor` is kept as
  // `owner`'s (replacing the one it had) and runs at every visit until the
  // owner drops it with VisitRunning(owner, nullptr), which asks for no
  // visit. Any thread; the watchdogs act within their tick, on the entry
  // running then (a request while none runs visits nothing: ask again).
  using Visitor = std::function<bool(lua_State*)>;
  static void VisitRunning(const void* owner, Visitor visitor);

  // The last interruption on this thread: whether it was for quitting
  // rather than the budget, and the thread's return addresses where it
  // stopped the script (innermost first), taken once per entry.
  struct Interruption {
    bool quitting = false;
    std::vector<uintptr_t> frames;
  };
  // The last interruption, once, if `message` is its error (the error that
  // ended the entry); none otherwise. Thread of the entry.
  static std::optional<Interruption> TakeInterruption(const std::string& message);

  // Marks the outermost protected call into Lua on this thread (the
  // bridge's protected call holds one).
  class Entry {
   public:
    Entry() {
      if (ScriptBudget* b = current_) b->Enter();
    }
    ~Entry() {
      if (ScriptBudget* b = current_) b->Leave();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
  };

 private:
  struct Watchdog;

  void Enter() {
    if (depth_++ == 0) running_.store(++sequence_, std::memory_order_relaxed);
  }
  void Leave() {
    if (--depth_ == 0) {
      running_.store(0, std::memory_order_relaxed);
      if (hooked_.load(std::memory_order_relaxed)) Disarm();
    }
  }
  void Disarm();
  static void OnSignal(int, siginfo_t* info, void*);
  static void Hook(lua_State* L, lua_Debug* ar);

  static thread_local ScriptBudget* current_;

  lua_State* L_;
  double seconds_;
  uint64_t id_;  // unique in the process
  char message_[64];
  int depth_ = 0;
  uint64_t sequence_ = 0;
  std::atomic<uint64_t> running_{0};   // the running entry's number, 0 between entries
  std::atomic<uint64_t> expired_{0};   // the entry the watchdog found over budget
  std::atomic<uint64_t> quitting_{0};  // the entry InterruptRunning found running
  std::atomic<uint64_t> visiting_{0};  // the entry VisitRunning found running
  std::atomic<bool> hooked_{false};    // the count hook is set
  ScriptBudget* outer_;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace lua
