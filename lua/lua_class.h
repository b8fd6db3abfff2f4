// lua::Class<T>: binds a C++ class into a LuaState as a table of members.
//
//   lua::Class<LuaNetClient>(state, "nimbra.host.LuaNetClient")
//       .Constructor<std::string, std::string, lua::LuaTable>()
//       .Constructor<std::string, std::string, lua::LuaTable, int>()
//       .Method("Send", &LuaNetClient::Send)
//       .Property("Session", &LuaNetClient::session, &LuaNetClient::set_session)
//       .ReadOnly("IsConnected", &LuaNetClient::IsConnected)
//       .Static("getNetClient", &NetManager::getNetClient);
//
// The class table is installed at its dotted Lua path (intermediate tables
// are created) or as a global. Argument conversions are deduced from each
// C++ signature (lua_stack.h). Binding a name again adds an overload: a call
// takes the first overload, in binding order, whose argument count and Lua
// types match; none matching raises "invalid arguments to PATH.NAME: got
// (...)" ("constructor PATH.New" for New). Instance methods take the object
// as first argument (`obj:Send(...)`); static functions do not.
//
// Properties are fields: reading runs the getter, writing the setter; writing
// one without a setter raises "property PATH.NAME is read-only", a value of
// the wrong type "invalid value (TYPE) for property PATH.NAME", and writing
// an unknown name "PATH has no member NAME". Reading or writing a property
// of a destroyed object raises "attempt to index NAME on a nil value";
// calling a method on one (or passing it) raises "PATH.NAME: the object has
// been destroyed". A C++ exception thrown by a member becomes a Lua error
// with its message, at the position of the calling Lua code.
//
// Objects are pushed as the class they are bound as; push an object of an
// unbound derived class through a bound base (polymorphic bases arrive as
// the most derived bound class).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "lua/lua_api.h"
#include "lua/lua_object.h"
#include "lua/lua_shape.h"
#include "lua/lua_stack.h"
#include "lua/lua_state.h"

namespace lua {

namespace detail {

// ---- signatures ---------------------------------------------------------

template <class M>
struct MemberSignature;
#define LUA_BRIDGE_MEMBER_SIGNATURE(QUALS, SELF) \
  template <class R, class C, class... P>        \
  struct MemberSignature<R (C::*)(P...) QUALS> { \
    using type = R(SELF, P...);                  \
    using bare = R(P...);                        \
  };
LUA_BRIDGE_MEMBER_SIGNATURE(, C&)
LUA_BRIDGE_MEMBER_SIGNATURE(const, const C&)
LUA_BRIDGE_MEMBER_SIGNATURE(noexcept, C&)
LUA_BRIDGE_MEMBER_SIGNATURE(const noexcept, const C&)
#undef LUA_BRIDGE_MEMBER_SIGNATURE

// The plain signature R(P...) a callable is invoked with; member functions
// take their object first.
template <class F, class = void>
struct Signature {
  using type = typename MemberSignature<decltype(&F::operator())>::bare;
};
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using type = R(P...);
};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> {
  using type = R(P...);
};
template <class M>
struct Signature<M, std::enable_if_t<std::is_member_function_pointer_v<M>>> {
  using type = typename MemberSignature<M>::type;
};

// ---- arguments ----------------------------------------------------------

template <class T>
inline constexpr bool kIsObject = std::is_class_v<T> && !Convertible<T>;

// A value parameter (or a reference to a convertible value).
template <class P, class = void>
struct Arg {
  using Value = std::remove_cvref_t<P>;
  using Stored = decltype(Converter<Value>::Get(nullptr, 0));
  static bool Is(lua_State* L, int i) { return Converter<Value>::Is(L, i); }
  static Stored Get(lua_State* L, int i) { return Converter<Value>::Get(L, i); }
  static decltype(auto) Pass(Stored& s) {
    if constexpr (std::is_lvalue_reference_v<P>)
      return (s);
    else
      return std::move(s);
  }
};

// A bound object by reference (never nil) or by pointer (nil is null); the
// object is kept alive for the length of the call.
template <class T>
struct HeldObject {
  std::shared_ptr<void> keep;
  T* object = nullptr;
};

template <class P>
struct Arg<P,
           std::enable_if_t<std::is_lvalue_reference_v<P> && kIsObject<std::remove_cvref_t<P>>>> {
  using T = std::remove_reference_t<P>;
  using Stored = HeldObject<T>;
  static bool Is(lua_State* L, int i) { return IsObject(L, i, typeid(std::remove_cv_t<T>), false); }
  static Stored Get(lua_State* L, int i) {
    Stored s;
    s.object = static_cast<T*>(GetObject(L, i, typeid(std::remove_cv_t<T>), &s.keep));
    return s;
  }
  static T& Pass(Stored& s) { return *s.object; }
};

template <class P>
struct Arg<P, std::enable_if_t<std::is_pointer_v<P> && std::is_class_v<std::remove_pointer_t<P>>>> {
  using T = std::remove_pointer_t<P>;
  using Stored = HeldObject<T>;
  static bool Is(lua_State* L, int i) { return IsObject(L, i, typeid(std::remove_cv_t<T>), true); }
  static Stored Get(lua_State* L, int i) {
    Stored s;
    s.object = static_cast<T*>(GetObject(L, i, typeid(std::remove_cv_t<T>), &s.keep));
    return s;
  }
  static T* Pass(Stored& s) { return s.object; }
};

// ---- results ------------------------------------------------------------

template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};

template <class R, class Fn>
int CallAndPush(lua_State* L, Fn&& fn) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_void_v<R>) {
    fn();
    return 0;
  } else if constexpr (std::is_lvalue_reference_v<R> && kIsObject<V>) {
    R r = fn();
    Converter<std::remove_reference_t<R>*>::Push(L, &r);
    return 1;
  } else if constexpr (IsTuple<V>::value) {
    V t = fn();
    std::apply([L](const auto&... v) { (lua::Push(L, v), ...); }, t);
    return static_cast<int>(std::tuple_size_v<V>);
  } else {
    Converter<V>::Push(L, fn());
    return 1;
  }
}

// ---- callables ----------------------------------------------------------

template <class F, class Sig>
class FnCallable;

template <class F, class R, class... P>
class FnCallable<F, R(P...)> final : public Callable {
 public:
  explicit FnCallable(F f) : f_(std::move(f)) {}
  int arity() const override { return static_cast<int>(sizeof...(P)); }
  CallShape shape() const override {
    return CallShape{true, {ParamShape<P>()...}, ResultShapes<R>()};
  }
  bool Matches(lua_State* L, int first) const override {
    return MatchAll(L, first, std::index_sequence_for<P...>{});
  }
  int Invoke(lua_State* L, int first) override {
    return InvokeAll(L, first, std::index_sequence_for<P...>{});
  }

 private:
  template <std::size_t... I>
  static bool MatchAll(lua_State* L, int first, std::index_sequence<I...>) {
    (void)L;
    (void)first;
    return (Arg<P>::Is(L, first + static_cast<int>(I)) && ...);
  }
  template <std::size_t... I>
  int InvokeAll(lua_State* L, int first, std::index_sequence<I...>) {
    (void)first;
    // Braced initialisation converts the arguments left to right.
    std::tuple<typename Arg<P>::Stored...> stored{Arg<P>::Get(L, first + static_cast<int>(I))...};
    return CallAndPush<R>(
        L, [&]() -> R { return std::invoke(f_, Arg<P>::Pass(std::get<I>(stored))...); });
  }

  F f_;
};

template <class F>
std::unique_ptr<Callable> MakeCallable(F f) {
  using Sig = typename Signature<std::decay_t<F>>::type;
  return std::make_unique<FnCallable<std::decay_t<F>, Sig>>(std::move(f));
}

// A lua_CFunction taking any arguments.
class RawCallable final : public Callable {
 public:
  explicit RawCallable(lua_CFunction f) : f_(f) {}
  int arity() const override { return -1; }
  bool Matches(lua_State*, int) const override { return true; }
  int Invoke(lua_State* L, int) override { return f_(L); }

 private:
  lua_CFunction f_;
};

// ---- registration (lua_class.cpp) ---------------------------------------

enum MemberKind { kFunction, kConstructor, kGetter, kSetter, kStaticGetter, kStaticSetter };

struct Member {
  const ClassInfo* cls = nullptr;
  std::string name;
  int kind = kFunction;
  std::vector<std::unique_ptr<Callable>> overloads;
  std::string FullName() const { return cls->path + "." + name; }
};

ClassInfo& RegisterClass(LuaState& state, std::type_index type, const std::string& path);
void SetParent(LuaState& state, ClassInfo& cls, std::type_index parent, void* (*to_parent)(void*),
               void* (*from_parent)(void*));
void AddMember(LuaState& state, ClassInfo& cls, const std::string& name, MemberKind kind,
               std::unique_ptr<Callable> callable);

}  // namespace detail

template <class T>
class Class {
 public:
  Class(LuaState& state, const std::string& path)
      : state_(state), cls_(detail::RegisterClass(state, typeid(T), path)) {}

  // T derives from Base, which is bound already: Base's members are T's.
  template <class Base>
  Class& Inherits() {
    static_assert(std::is_base_of_v<Base, T>);
    detail::SetParent(state_, cls_, typeid(Base), &ToBase<Base>, &FromBase<Base>);
    return *this;
  }

  // Lua holds the objects weakly (the scene owns them). An object for which
  // `alive` answers false counts as destroyed as well; without `alive`, a
  // class with `bool IsDestroyed() const` (engine objects) uses that.
  Class& HeldWeakly(std::function<bool(const T&)> alive = {}) {
    cls_.held_weakly = true;
    if constexpr (requires(const T& t) {
                    { t.IsDestroyed() } -> std::convertible_to<bool>;
                  }) {
      if (!alive) alive = [](const T& t) { return !t.IsDestroyed(); };
    }
    if (alive) cls_.alive = [alive](void* p) { return alive(*static_cast<const T*>(p)); };
    return *this;
  }

  // Lua shares ownership of the objects, which still count as destroyed
  // once `alive` answers false (UI objects after Dispose).
  Class& LiveWhile(std::function<bool(const T&)> alive) {
    cls_.alive = [alive](void* p) { return alive(*static_cast<const T*>(p)); };
    return *this;
  }

  // `New(A...)` makes a std::make_shared<T>(A...) owned by Lua.
  template <class... A>
  Class& Constructor() {
    return Add("New", detail::kConstructor,
               [](A... args) { return std::make_shared<T>(std::move(args)...); });
  }
  // `New` through a factory returning std::shared_ptr<T>.
  template <class F>
  Class& Constructor(F factory) {
    return Add("New", detail::kConstructor, std::move(factory));
  }

  // A member function, or a callable whose first parameter is the object.
  template <class F>
  Class& Method(const std::string& name, F f) {
    return Add(name, detail::kFunction, std::move(f));
  }
  // A function called on the class, without an object.
  template <class F>
  Class& Static(const std::string& name, F f) {
    return Add(name, detail::kFunction, std::move(f));
  }
  // A lua_CFunction that handles its arguments itself.
  Class& Raw(const std::string& name, lua_CFunction f) {
    detail::AddMember(state_, cls_, name, detail::kFunction,
                      std::make_unique<detail::RawCallable>(f));
    return *this;
  }

  // Properties through a getter (a const member function or a callable of
  // the object) and a setter (a member function or a callable of the object
  // and the value).
  template <class G>
  Class& ReadOnly(const std::string& name, G get) {
    return Add(name, detail::kGetter, std::move(get));
  }
  template <class G, class S>
  Class& Property(const std::string& name, G get, S set) {
    Add(name, detail::kGetter, std::move(get));
    return Add(name, detail::kSetter, std::move(set));
  }
  // Properties over a data member.
  template <class V>
  Class& ReadOnlyField(const std::string& name, V T::*field) {
    return ReadOnly(name, [field](const T& self) -> const V& { return self.*field; });
  }
  template <class V>
  Class& Field(const std::string& name, V T::*field) {
    return Property(
        name, [field](const T& self) -> const V& { return self.*field; },
        [field](T& self, V value) { self.*field = std::move(value); });
  }

  // Static properties: getter and setter callables, or a variable.
  template <class G>
  Class& StaticReadOnly(const std::string& name, G get) {
    return Add(name, detail::kStaticGetter, std::move(get));
  }
  template <class G, class S>
  Class& StaticProperty(const std::string& name, G get, S set) {
    Add(name, detail::kStaticGetter, std::move(get));
    return Add(name, detail::kStaticSetter, std::move(set));
  }
  template <class V>
  Class& StaticReadOnlyField(const std::string& name, const V* variable) {
    return StaticReadOnly(name, [variable]() -> const V& { return *variable; });
  }
  template <class V>
  Class& StaticField(const std::string& name, V* variable) {
    return StaticProperty(
        name, [variable]() -> const V& { return *variable; },
        [variable](V value) { *variable = std::move(value); });
  }

 private:
  template <class F>
  Class& Add(const std::string& name, detail::MemberKind kind, F f) {
    detail::AddMember(state_, cls_, name, kind, detail::MakeCallable(std::move(f)));
    return *this;
  }
  template <class Base>
  static void* ToBase(void* p) {
    return static_cast<Base*>(static_cast<T*>(p));
  }
  template <class Base>
  static void* FromBase(void* p) {
    if constexpr (std::is_polymorphic_v<Base>)
      return dynamic_cast<T*>(static_cast<Base*>(p));
    else
      return static_cast<T*>(static_cast<Base*>(p));
  }

  LuaState& state_;
  detail::ClassInfo& cls_;
};

}  // namespace lua
