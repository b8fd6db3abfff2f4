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
// ScriptEntry names the entry for the calls made inside its scope: a UI
// handler's call says `ScriptEntry entry(ScriptEntry::kUiHandler);` before
// calling the Lua function, and an error reported beneath it, without a name
// of its own, carries that one. Scopes nest; the innermost name wins.
//
// Main thread only, like the Lua state itself; Subscribe and the end of a
// Subscription may happen on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lua/lua_exception.h"

namespace lua {

// One uncaught Lua error.
struct ScriptError {
  std::string entry;      // the entry it ended, e.g. "Update" or "UI handler"
  std::string message;    // the error value as text
  std::string traceback;  // "stack traceback:\n..." or empty when none was taken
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

  // Logs the error and tells every observer. An observer that throws is
  // logged as a warning; the others are still told.
  static void Report(const ScriptError& error);
  // The error of a failed protected call, for the entry `entry` (null: the
  // innermost ScriptEntry's name, or "callback" outside any).
  static void Report(const LuaException& e, const char* entry = nullptr);

  [[nodiscard]] static Subscription Subscribe(Observer observer);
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
