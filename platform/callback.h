// Callback: a handler the platform services call back, with the "absent"
// rule of Lua function references. A callback is present when it holds a
// function and, if it was given a liveness check, that check still answers
// true; so a Lua function reference that was released after being stored
// counts as absent, exactly like one that was never stored.
//
// The Lua bridge wraps a function reference as
//   Callback<int, std::string>([ref](int r, std::string s) { ref->Call(r, s); },
//                              [ref] { return !ref->IsReleased(); });
// Calling an absent callback does nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace roomshell {

template <typename... Args>
class Callback {
 public:
  Callback() = default;
  Callback(std::nullptr_t) {}
  // A plain handler: present for as long as it is stored.
  template <typename F>
  requires std::is_invocable_v<F&, Args...> &&
      (!std::is_same_v<std::decay_t<F>, Callback>)Callback(F fn)
      : fn_(std::move(fn)) {}
  // A handler whose presence `alive` decides at each use.
  Callback(std::function<void(Args...)> fn, std::function<bool()> alive)
      : fn_(std::move(fn)), alive_(std::move(alive)) {}

  bool present() const { return fn_ && (!alive_ || alive_()); }
  explicit operator bool() const { return present(); }

  // Calls the handler if it is present; its exceptions pass through.
  void operator()(Args... args) const {
    if (present()) fn_(std::forward<Args>(args)...);
  }

 private:
  std::function<void(Args...)> fn_;
  std::function<bool()> alive_;
};

}  // namespace roomshell
