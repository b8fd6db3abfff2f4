// Conversions between C++ values and Lua values on the stack.
//
// Converter<T> has Push (C++ -> Lua), Is (does the Lua value at an index
// match T? used to tell overloads apart) and Get (Lua -> C++, after Is):
//   bool                 boolean
//   integers, floats     number (Get truncates toward zero; out of range raises)
//   enums                number (their underlying integer)
//   std::string          string; Lua strings carry bytes, embedded zeros included
//   std::string_view     string (valid while the value is on the stack)
//   common::Bytes        string (the bytes)
//   std::optional<T>     nil or T
//   std::vector<T>       a sequence table (1-based); an element of another
//                        type raises
//   LuaFunction          function, or nil for an absent reference
//   LuaTable             table, or nil for an absent handle
//   std::function<R(A...)>  a Lua function wrapped by the bridge (called in
//                        protected mode, errors logged) / pushed as a function
//   T*, std::shared_ptr<T>  a bound object (lua_object.h), or nil
//   std::tuple<A...>     (returns only) several results
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "lua/lua_api.h"
#include "lua/lua_exception.h"
#include "lua/lua_function.h"
#include "lua/lua_object.h"
#include "lua/script_error_sink.h"

namespace lua {

// Types without a specialisation are not convertible.
template <class T, class Enable = void>
struct Converter {
  static constexpr bool kUnsupported = true;
};

template <class T>
concept Convertible = !requires {
  Converter<T>::kUnsupported;
};

template <class T>
void Push(lua_State* L, const T& value) {
  Converter<T>::Push(L, value);
}

template <>
struct Converter<bool> {
  static void Push(lua_State* L, bool v) { lua_pushboolean(L, v ? 1 : 0); }
  static bool Is(lua_State* L, int i) { return lua_type(L, i) == LUA_TBOOLEAN; }
  static bool Get(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Push(lua_State* L, T v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
  static bool Is(lua_State* L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
  static T Get(lua_State* L, int i) {
    double d = std::trunc(lua_tonumber(L, i));
    // The bounds are exact powers of two (or zero), so the comparison is exact.
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    if (!(d >= lo && d < hi))
      throw common::OverflowException("number out of range for an integer argument");
    return static_cast<T>(d);
  }
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_enum_v<T>>> {
  using Underlying = std::underlying_type_t<T>;
  static void Push(lua_State* L, T v) {
    Converter<Underlying>::Push(L, static_cast<Underlying>(v));
  }
  static bool Is(lua_State* L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
  static T Get(lua_State* L, int i) { return static_cast<T>(Converter<Underlying>::Get(L, i)); }
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Push(lua_State* L, T v) { lua_pushnumber(L, static_cast<lua_Number>(v)); }
  static bool Is(lua_State* L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
  static T Get(lua_State* L, int i) { return static_cast<T>(lua_tonumber(L, i)); }
};

template <>
struct Converter<std::string_view> {
  static void Push(lua_State* L, std::string_view v) { lua_pushlstring(L, v.data(), v.size()); }
  static bool Is(lua_State* L, int i) { return lua_type(L, i) == LUA_TSTRING; }
  static std::string_view Get(lua_State* L, int i) {
    size_t n = 0;
    const char* s = lua_tolstring(L, i, &n);
    return {s, n};
  }
};

template <>
struct Converter<std::string> {
  static void Push(lua_State* L, const std::string& v) { lua_pushlstring(L, v.data(), v.size()); }
  static bool Is(lua_State* L, int i) { return lua_type(L, i) == LUA_TSTRING; }
  static std::string Get(lua_State* L, int i) {
    return std::string(Converter<std::string_view>::Get(L, i));
  }
};

template <>
struct Converter<const char*> {
  static void Push(lua_State* L, const char* v) {
    if (v == nullptr)
      lua_pushnil(L);
    else
      lua_pushstring(L, v);
  }
};

template <std::size_t N>
struct Converter<char[N]> {
  static void Push(lua_State* L, const char (&v)[N]) { lua_pushstring(L, v); }
};

template <>
struct Converter<common::Bytes> {
  static void Push(lua_State* L, const common::Bytes& v) {
    lua_pushlstring(L, reinterpret_cast<const char*>(v.data()), v.size());
  }
  static bool Is(lua_State* L, int i) { return lua_type(L, i) == LUA_TSTRING; }
  static common::Bytes Get(lua_State* L, int i) {
    std::string_view s = Converter<std::string_view>::Get(L, i);
    return common::Bytes(s.begin(), s.end());
  }
};

// An array (a sequence table, 1-based) of convertible values.
template <class T>
struct Converter<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static void Push(lua_State* L, const std::vector<T>& v) {
    lua_createtable(L, static_cast<int>(v.size()), 0);
    for (size_t i = 0; i < v.size(); ++i) {
      Converter<T>::Push(L, v[i]);
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
  }
  static bool Is(lua_State* L, int i) { return lua_istable(L, i); }
  static std::vector<T> Get(lua_State* L, int i) {
    if (i < 0 && i > LUA_REGISTRYINDEX) i = lua_gettop(L) + i + 1;
    const size_t n = lua_objlen(L, i);
    std::vector<T> out;
    out.reserve(n);
    for (size_t k = 1; k <= n; ++k) {
      lua_rawgeti(L, i, static_cast<int>(k));
      if (!Converter<T>::Is(L, -1)) {
        lua_pop(L, 1);
        throw common::InvalidCastException("array element " + std::to_string(k) +
                                           " has the wrong type");
      }
      out.push_back(Converter<T>::Get(L, -1));
      lua_pop(L, 1);
    }
    return out;
  }
};

template <>
struct Converter<std::nullopt_t> {
  static void Push(lua_State* L, std::nullopt_t) { lua_pushnil(L); }
};

template <class T>
struct Converter<std::optional<T>> {
  static void Push(lua_State* L, const std::optional<T>& v) {
    if (v)
      Converter<T>::Push(L, *v);
    else
      lua_pushnil(L);
  }
  static bool Is(lua_State* L, int i) { return lua_isnil(L, i) || Converter<T>::Is(L, i); }
  static std::optional<T> Get(lua_State* L, int i) {
    if (lua_isnil(L, i)) return std::nullopt;
    return Converter<T>::Get(L, i);
  }
};

template <>
struct Converter<LuaFunction> {
  static void Push(lua_State* L, const LuaFunction& v) { v.Push(L); }
  static bool Is(lua_State* L, int i) { return lua_isnil(L, i) || lua_isfunction(L, i); }
  static LuaFunction Get(lua_State* L, int i) {
    return lua_isnil(L, i) ? LuaFunction() : LuaFunction(L, i);
  }
};

template <>
struct Converter<LuaTable> {
  static void Push(lua_State* L, const LuaTable& v) { v.Push(L); }
  static bool Is(lua_State* L, int i) { return lua_isnil(L, i) || lua_istable(L, i); }
  static LuaTable Get(lua_State* L, int i) { return lua_isnil(L, i) ? LuaTable() : LuaTable(L, i); }
};

// ---- bound objects ------------------------------------------------------

namespace detail {

template <class T>
std::shared_ptr<void> OwnerOf(T* object) {
  if (object == nullptr) return nullptr;
  if constexpr (requires { object->weak_from_this(); }) {
    auto owner = object->weak_from_this().lock();
    if (!owner) throw std::logic_error("object pushed to Lua is not owned by a shared_ptr");
    return std::const_pointer_cast<std::remove_cv_t<typename decltype(owner)::element_type>>(owner);
  } else {
    static_assert(
        requires { object->weak_from_this(); },
        "push objects of classes without enable_shared_from_this as std::shared_ptr");
    return nullptr;
  }
}

template <class T>
std::type_index DynamicType(T* object) {
  if constexpr (std::is_polymorphic_v<T>) return typeid(*object);
  return typeid(T);
}

template <class T>
void PushBound(lua_State* L, T* object, std::shared_ptr<void> owner) {
  using U = std::remove_cv_t<T>;
  if (object == nullptr) {
    lua_pushnil(L);
    return;
  }
  PushObject(L, typeid(U), DynamicType(object), const_cast<U*>(object), std::move(owner));
}

}  // namespace detail

template <class T>
struct Converter<T*, std::enable_if_t<std::is_class_v<T>>> {
  using U = std::remove_cv_t<T>;
  static void Push(lua_State* L, T* v) { detail::PushBound(L, v, detail::OwnerOf(v)); }
  static bool Is(lua_State* L, int i) { return detail::IsObject(L, i, typeid(U), true); }
  static T* Get(lua_State* L, int i) {
    return static_cast<T*>(detail::GetObject(L, i, typeid(U), nullptr));
  }
};

template <class T>
struct Converter<std::shared_ptr<T>, std::enable_if_t<std::is_class_v<T>>> {
  using U = std::remove_cv_t<T>;
  static void Push(lua_State* L, const std::shared_ptr<T>& v) { detail::PushBound(L, v.get(), v); }
  static bool Is(lua_State* L, int i) { return detail::IsObject(L, i, typeid(U), true); }
  static std::shared_ptr<T> Get(lua_State* L, int i) {
    std::shared_ptr<void> keep;
    T* p = static_cast<T*>(detail::GetObject(L, i, typeid(U), &keep));
    if (p == nullptr) return nullptr;
    return std::shared_ptr<T>(keep, p);
  }
};

// ---- shell callbacks ----------------------------------------------------

namespace detail {

struct CallShape;  // lua_shape.h

// A C++ callable living in Lua as a function value.
class Callable {
 public:
  virtual ~Callable() = default;
  // Lua arguments taken; -1 takes any number (raw functions).
  virtual int arity() const = 0;
  // The Lua types it takes and gives, for the script API's annotation
  // files; unknown (the default) for a function that reads its own.
  virtual CallShape shape() const;
  virtual bool Matches(lua_State* L, int first) const = 0;
  // Runs with the arguments from `first` on; returns the number of results.
  virtual int Invoke(lua_State* L, int first) = 0;
};

// Pushes a function that owns `callable` (used for std::function values).
void PushCallable(lua_State* L, std::unique_ptr<Callable> callable, std::string name);

template <class F>
std::unique_ptr<Callable> MakeCallable(F f);

}  // namespace detail

template <class R, class... A>
struct Converter<std::function<R(A...)>> {
  static void Push(lua_State* L, const std::function<R(A...)>& f) {
    if (!f) {
      lua_pushnil(L);
      return;
    }
    detail::PushCallable(L, detail::MakeCallable(f), "callback");
  }
  static bool Is(lua_State* L, int i) { return lua_isnil(L, i) || lua_isfunction(L, i); }
  static std::function<R(A...)> Get(lua_State* L, int i) {
    if (lua_isnil(L, i)) return {};
    LuaFunction fn(L, i);
    return [fn](A... args) -> R {
      if constexpr (std::is_void_v<R>) {
        fn.Call(args...);
      } else {
        try {
          return fn.template Invoke<R>(args...);
        } catch (const LuaException& e) {
          ScriptErrorSink::Report(e);
          return R{};
        }
      }
    };
  }
};

// ---- calls into Lua -----------------------------------------------------

namespace detail {

// Whether StackGuard checks the stack (debug builds and builds with the
// tests) or only puts the top back (the others).
#if !defined(NDEBUG) || defined(ROOMSHELL_LUA_STACK_CHECKS)
inline constexpr bool kStackChecks = true;
#else
inline constexpr bool kStackChecks = false;
#endif

// Writes "lua stack: <file>:<line> ..." to stderr and aborts.
[[noreturn]] void StackCheckFailed(const char* file, int line, int expected, int found);

// The stack discipline of a stretch of code that works on a thread's stack:
// the code pops what it pushed, and when the scope ends normally the stack
// is `change` slots higher than at its start (0: as it was). With
// kStackChecks a different height ends the process, naming the scope and
// both changes; without, the top is put back quietly. An exception leaving
// the scope (a Lua error rethrown as LuaException, a result of the wrong
// type) puts the top back in every build: an error path leaves what it
// leaves.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L, int change = 0, const char* file = __builtin_FILE(),
                      int line = __builtin_LINE())
      : L_(L),
        top_(lua_gettop(L)),
        change_(change),
        exceptions_(std::uncaught_exceptions()),
        file_(file),
        line_(line) {}
  ~StackGuard() {
    if (std::uncaught_exceptions() > exceptions_) {
      lua_settop(L_, top_);
    } else if (const int found = lua_gettop(L_) - top_; found != change_) {
      if constexpr (kStackChecks) StackCheckFailed(file_, line_, change_, found);
      lua_settop(L_, top_ + change_);
    }
  }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;
  int top() const { return top_; }

 private:
  lua_State* L_;
  int top_;
  int change_;
  int exceptions_;
  const char* file_;
  int line_;
};

// Global and field access without metamethods, so that a program's strict
// mode (an erroring __index on _G) cannot raise outside a protected call.
inline void RawGetField(lua_State* L, int table, std::string_view key) {
  table = table < 0 && table > LUA_REGISTRYINDEX ? lua_gettop(L) + table + 1 : table;
  lua_pushlstring(L, key.data(), key.size());
  lua_rawget(L, table);
}
inline void RawSetField(lua_State* L, int table, std::string_view key) {  // pops the value
  table = table < 0 && table > LUA_REGISTRYINDEX ? lua_gettop(L) + table + 1 : table;
  lua_pushlstring(L, key.data(), key.size());
  lua_insert(L, -2);
  lua_rawset(L, table);
}

// Pushes the traceback handler; returns its index.
int PushTracebackHandler(lua_State* L);
// Calls the function below `nargs` arguments with the handler at `handler`,
// leaving the handler and `nresults` results; on error leaves the handler
// alone and throws LuaException (message and traceback). `entry` and
// `function` name the call for crash reports (entry_trail.h).
void ProtectedCall(lua_State* L, int nargs, int nresults, int handler, const char* entry = nullptr,
                   const char* function = nullptr);

template <class T>
T ResultAs(lua_State* L, int index) {
  using C = Converter<std::remove_cvref_t<T>>;
  if (!C::Is(L, index))
    throw LuaException("Lua function returned " + DescribeValue(L, index) +
                       " where another type was expected");
  return C::Get(L, index);
}

}  // namespace detail

template <class... A>
bool LuaFunction::Call(const A&... args) const {
  if (!IsPresent()) return false;
  try {
    Invoke<void>(args...);
    return true;
  } catch (const LuaException& e) {
    ScriptErrorSink::Report(e);
    return false;
  }
}

template <class... A>
void LuaFunction::CallOrPassOn(const A&... args) const {
  if (InsideCallFromLua())
    Invoke<void>(args...);
  else
    Call(args...);
}

template <class R, class... A>
R LuaFunction::Invoke(const A&... args) const {
  lua_State* L = ref_.thread();
  if (L == nullptr) {
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  detail::StackGuard guard(L);
  int handler = detail::PushTracebackHandler(L);
  ref_.Push(L);
  const char* function = ref_.Describe(L);
  (lua::Push(L, args), ...);
  detail::ProtectedCall(L, static_cast<int>(sizeof...(A)), std::is_void_v<R> ? 0 : 1, handler,
                        nullptr, function);
  if constexpr (std::is_void_v<R>) {
    lua_pop(L, 1);  // the handler
  } else {
    R result = detail::ResultAs<R>(L, -1);
    lua_pop(L, 2);  // the result and the handler
    return result;
  }
}

template <class T>
std::optional<T> LuaTable::Get(const std::string& key) const {
  lua_State* L = ref_.thread();
  if (L == nullptr) return std::nullopt;
  detail::StackGuard guard(L);
  ref_.Push(L);
  lua_pushlstring(L, key.data(), key.size());
  lua_rawget(L, -2);
  std::optional<T> value;
  if (!lua_isnil(L, -1) && Converter<T>::Is(L, -1)) value = Converter<T>::Get(L, -1);
  lua_pop(L, 2);  // the value and the table
  return value;
}

template <class T>
void LuaTable::Set(const std::string& key, const T& value) const {
  lua_State* L = ref_.thread();
  if (L == nullptr) return;
  detail::StackGuard guard(L);
  ref_.Push(L);
  lua_pushlstring(L, key.data(), key.size());
  lua::Push(L, value);
  lua_rawset(L, -3);
  lua_pop(L, 1);  // the table
}

}  // namespace lua

#include "lua/lua_class.h"  // MakeCallable
