// The Lua types of the C++ parameters and results a binding converts, as the
// script API's annotation files name them: a parameter of type std::string
// is a Lua "string", a bound object pointer is its class or nil, a
// std::function is a callback with its own parameters. The bridge does not
// use these to convert; they describe what the converters of lua_stack.h
// and the argument rules of lua_class.h accept and give.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "lua/lua_function.h"
#include "lua/lua_stack.h"

namespace lua {

namespace detail {

// One Lua type. `name` is the Lua type ("string", "integer", "any", ...)
// unless `bound` names a bound class, whose Lua path the census looks up;
// `callback` describes a function argument's own parameters and results.
struct TypeShape {
  std::string name;
  std::optional<std::type_index> bound;
  bool nullable = false;
  bool array = false;
  struct Callback;
  std::shared_ptr<const Callback> callback;
};

struct TypeShape::Callback {
  std::vector<TypeShape> params;
  std::vector<TypeShape> results;
};

inline TypeShape Named(std::string name, bool nullable = false) {
  TypeShape shape;
  shape.name = std::move(name);
  shape.nullable = nullable;
  return shape;
}

inline TypeShape Bound(std::type_index type, bool nullable = false) {
  TypeShape shape;
  shape.bound = type;
  shape.nullable = nullable;
  return shape;
}

// What one overload takes and gives; `known` is false for functions that
// read their arguments themselves (lua_CFunction).
struct CallShape {
  bool known = false;
  std::vector<TypeShape> params;
  std::vector<TypeShape> results;
};

template <class T, class = void>
struct ShapeOf {
  static TypeShape Get() {
    if constexpr (std::is_class_v<T> && !Convertible<T>)
      return Bound(std::type_index(typeid(T)));
    else
      return Named("any");
  }
};

template <>
struct ShapeOf<bool> {
  static TypeShape Get() { return Named("boolean"); }
};
template <class T>
struct ShapeOf<
    T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>>> {
  static TypeShape Get() { return Named("integer"); }
};
template <class T>
struct ShapeOf<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static TypeShape Get() { return Named("number"); }
};
template <class T>
struct ShapeOf<
    T, std::enable_if_t<std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                        std::is_same_v<T, const char*> || std::is_same_v<T, common::Bytes>>> {
  static TypeShape Get() { return Named("string"); }
};
template <>
struct ShapeOf<std::nullopt_t> {
  static TypeShape Get() { return Named("nil"); }
};
template <class T>
struct ShapeOf<std::optional<T>> {
  static TypeShape Get() {
    TypeShape shape = ShapeOf<T>::Get();
    shape.nullable = true;
    return shape;
  }
};
template <class T>
struct ShapeOf<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static TypeShape Get() {
    TypeShape shape = ShapeOf<T>::Get();
    shape.array = true;
    return shape;
  }
};
template <>
struct ShapeOf<LuaFunction> {
  static TypeShape Get() { return Named("function", true); }
};
template <>
struct ShapeOf<LuaTable> {
  static TypeShape Get() { return Named("table", true); }
};
template <class T>
struct ShapeOf<T*, std::enable_if_t<std::is_class_v<T>>> {
  static TypeShape Get() { return Bound(std::type_index(typeid(std::remove_cv_t<T>)), true); }
};
template <class T>
struct ShapeOf<std::shared_ptr<T>, std::enable_if_t<std::is_class_v<T>>> {
  static TypeShape Get() { return Bound(std::type_index(typeid(std::remove_cv_t<T>)), true); }
};

// A parameter as lua_class.h's Arg takes it: a bound object by reference is
// never nil, by pointer it may be.
template <class P>
TypeShape ParamShape() {
  using V = std::remove_cvref_t<P>;
  if constexpr (std::is_lvalue_reference_v<P> && std::is_class_v<V> && !Convertible<V>)
    return Bound(std::type_index(typeid(V)));
  else
    return ShapeOf<V>::Get();
}

template <class T>
struct IsTupleShape : std::false_type {};
template <class... A>
struct IsTupleShape<std::tuple<A...>> : std::true_type {};

template <class Tuple, std::size_t... I>
std::vector<TypeShape> TupleShapes(std::index_sequence<I...>) {
  return {ShapeOf<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>::Get()...};
}

// The results as CallAndPush pushes them.
template <class R>
std::vector<TypeShape> ResultShapes() {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_void_v<R>) {
    return {};
  } else if constexpr (std::is_lvalue_reference_v<R> && std::is_class_v<V> && !Convertible<V>) {
    return {Bound(std::type_index(typeid(V)))};
  } else if constexpr (IsTupleShape<V>::value) {
    return TupleShapes<V>(std::make_index_sequence<std::tuple_size_v<V>>{});
  } else {
    return {ShapeOf<V>::Get()};
  }
}

template <class R, class... A>
struct ShapeOf<std::function<R(A...)>> {
  static TypeShape Get() {
    auto callback = std::make_shared<TypeShape::Callback>();
    callback->params = {ShapeOf<std::remove_cvref_t<A>>::Get()...};
    callback->results = ResultShapes<R>();
    TypeShape shape = Named("function", true);
    shape.callback = std::move(callback);
    return shape;
  }
};

}  // namespace detail

}  // namespace lua
