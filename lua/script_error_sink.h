// ScriptErrorSink: the one place every uncaught Lua error passes through.
//
// Whenever a call from the shell into Lua ends with an error that no Lua code
// caught (the start script and "Main", "Update", UI handlers, network
// listeners, timers, callbacks, coroutines the shell resumes), the code that
// made the call hands it to ScriptErrorSink::Report with the entry's name.
// The sink logs it (message and traceback, at error level) and then tells
// every observer, in the order they subscribed. Observers are how the rest of
// the shell learns of script errors: the error reports, an on-screen error
// view.
//
// A repeated error (one with the signature of an error logged before,
// common/error_signature.h) is logged in full only the first time; after
// that it is counted, and a line "<message> (N more)" says how many came,
// at most once a second for each error (at the next one, or at FlushRepeats,
// which the Lua host's looper calls every frame). Time is the engine's real
// time (its manual clock in tests), or the steady clock without an engine.
// Observers are told of every occurrence.
//
// ScriptEntry names the entry for the calls made inside its scope: a UI
// handler's call says `ScriptEntry entry(ScriptEntry::kUiHandler);` before
// calling the Lua function, and an error reported beneath it, without a name
// of its own, carries that one. Scopes nest; the innermost name wins.
//
// Main thread only, like the Lua state itself; Subscribe and the end of a
// Subscription may happen on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lua/lua_exception.h"

namespace lua {

// One uncaught Lua error.
struct ScriptError {
  // What raised it: the script itself, the script budget (the entry ran
  // too long) or the program quitting (ScriptBudget::InterruptRunning).
  enum class Cause { kScript, kBudget, kQuit };

  ScriptError() = default;
  ScriptError(std::string entry, std::string message, std::string traceback)
      : entry(std::move(entry)), message(std::move(message)), traceback(std::move(traceback)) {}

  std::string entry;      // the entry it ended, e.g. "Update" or "UI handler"
  std::string message;    // the error value as text
  std::string traceback;  // "stack traceback:\n..." or empty when none was taken
  Cause cause = Cause::kScript;
  // kBudget: the return addresses of the Lua thread where the budget
  // stopped it, innermost first.
  std::vector<uintptr_t> native_frames;
  // Filled by the sink: common::ErrorSignature::Of(message, traceback).
  std::string signature;
};

class ScriptErrorSink {
 public:
  using Observer = std::function<void(const ScriptError&)>;

  // Keeps an observer subscribed while it lives (movable, not copyable).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { Reset(); }
    // Unsubscribes now; the observer is not called again.
    void Reset();

   private:
    friend class ScriptErrorSink;
    explicit Subscription(unsigned long id) : id_(id) {}
    unsigned long id_ = 0;
  };

  // Logs the error (or counts it, see above) and tells every observer. An
  // observer that throws is logged as a warning; the others are still told.
  static void Report(ScriptError error);
  // The error of a failed protected call, for the entry `entry` (null: the
  // innermost ScriptEntry's name, or "callback" outside any).
  static void Report(const LuaException& e, const char* entry = nullptr);

  [[nodiscard]] static Subscription Subscribe(Observer observer);

  // Logs the "(N more)" line of every repeated error whose count has waited
  // a second or more.
  static void FlushRepeats();
  // Forgets which errors were logged (tests; a new run of the program).
  static void ForgetRepeats();
};

class ScriptEntry {
 public:
  static constexpr const char* kMain = "Main";
  static constexpr const char* kUpdate = "Update";
  static constexpr const char* kUiHandler = "UI handler";
  static constexpr const char* kNetworkListener = "network listener";
  static constexpr const char* kCoroutine = "coroutine";
  static constexpr const char* kTimer = "timer";
  static constexpr const char* kCallback = "callback";

  // `name` must outlive the scope (a literal).
  explicit ScriptEntry(const char* name);
  ~ScriptEntry();
  ScriptEntry(const ScriptEntry&) = delete;
  ScriptEntry& operator=(const ScriptEntry&) = delete;

  // The innermost open entry's name, or kCallback when none is open.
  static const char* Current();

 private:
  const char* name_;
  ScriptEntry* outer_;
};

}  // namespace lua
