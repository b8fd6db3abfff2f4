// Handles to Lua values held by C++: LuaFunction (a function the shell calls
// later) and LuaTable (a table passed through unchanged).
//
// A handle is a shared reference: copies denote the same Lua value, and
// Release() on any copy releases it for all of them. A handle that was never
// set, was released, or whose state has been closed counts as absent; calling
// an absent function does nothing. The last copy releases the value if nobody
// did. Handles are used on the thread that runs Lua only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lua/lua_api.h"

namespace lua {

class LuaState;

namespace detail {

// Outlives the state for the handles that reference it: once the state is
// closed `main` is null and every handle reads as absent.
struct StateAnchor {
  lua_State* main = nullptr;
  // The Lua thread running the innermost call from Lua into C++, so that a
  // callback made from inside a coroutine runs on that coroutine's thread.
  lua_State* current = nullptr;
  LuaState* owner = nullptr;
  lua_State* thread() const { return current != nullptr ? current : main; }
};

}  // namespace detail

// A registry reference to one Lua value.
class LuaRef {
 public:
  LuaRef() = default;
  // References the value at `index` of `L`'s stack (which stays unchanged).
  LuaRef(lua_State* L, int index);

  bool IsPresent() const;
  void Release();
  // Pushes the value, or nil when absent; returns whether it was present.
  bool Push(lua_State* L) const;
  // The thread to call on, or null when absent.
  lua_State* thread() const;
  // Whether a call from Lua into the shell is running on the value's state.
  bool InsideCallFromLua() const;
  bool SameAs(const LuaRef& other) const { return record_ == other.record_; }
  // What the value is for crash reports ("function <lua/Main.lua:5>"),
  // worked out once from the value on top of `L`, which Push left there.
  const char* Describe(lua_State* L) const;

 private:
  struct Record;
  std::shared_ptr<Record> record_;
};

class LuaFunction {
 public:
  LuaFunction() = default;
  // `index` must hold a function.
  LuaFunction(lua_State* L, int index) : ref_(L, index) {}

  bool IsPresent() const { return ref_.IsPresent(); }
  explicit operator bool() const { return IsPresent(); }
  void Release() { ref_.Release(); }
  bool Push(lua_State* L) const { return ref_.Push(L); }
  bool SameAs(const LuaFunction& other) const { return ref_.SameAs(other.ref_); }
  bool InsideCallFromLua() const { return ref_.InsideCallFromLua(); }

  // Calls the function in protected mode. An error is logged with its
  // traceback and gives false; an absent function gives false as well.
  template <class... A>
  bool Call(const A&... args) const;

  // Like Call, except inside a call from Lua into the shell: there the
  // error is thrown as LuaException, to reach the Lua code that made it.
  template <class... A>
  void CallOrPassOn(const A&... args) const;

  // Calls in protected mode and returns the first result converted to R
  // (nothing for void). A Lua error is thrown as LuaException with its
  // traceback; so is a result that does not convert. Absent: R{} / nothing.
  template <class R = void, class... A>
  R Invoke(const A&... args) const;

 private:
  LuaRef ref_;
};

class LuaTable {
 public:
  LuaTable() = default;
  // `index` must hold a table.
  LuaTable(lua_State* L, int index) : ref_(L, index) {}

  bool IsPresent() const { return ref_.IsPresent(); }
  explicit operator bool() const { return IsPresent(); }
  void Release() { ref_.Release(); }
  bool Push(lua_State* L) const { return ref_.Push(L); }
  bool SameAs(const LuaTable& other) const { return ref_.SameAs(other.ref_); }

  // The field `key` converted to T; none when the table is absent or the
  // field is missing or of another type. Metamethods are not consulted.
  template <class T>
  std::optional<T> Get(const std::string& key) const;
  template <class T>
  void Set(const std::string& key, const T& value) const;

 private:
  LuaRef ref_;
};

}  // namespace lua

#include "lua/lua_stack.h"  // the template members above
