// The engine's bridge to Android objects. Shell code reaches the host
// activity the way it would on a phone: it opens the player class, reads its
// static "currentActivity" object and calls that object's methods by name
// with string, int, long, float and bool arguments.
//
// The bridge only routes calls. Whoever plays the phone (the simulated host
// activity) installs the activity object with the platform it runs as. The
// player class then answers "currentActivity" with that object when the
// platform is Android, and with a null object otherwise. Every failure
// raises: an unknown class or static field (AndroidException), a call on a
// null object (NullReferenceException), and whatever the activity's method
// raises (a missing method or signature is an AndroidException).
//
// Main thread only, like every activity call of the shell.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"

namespace engine {

// An exception raised on the Android side of the bridge.
class AndroidException : public common::Exception {
 public:
  explicit AndroidException(const std::string& message) : common::Exception(message) {}
  const char* TypeName() const noexcept override { return "AndroidException"; }
};

enum class AndroidType { Void, Bool, Int, Long, Float, String };

// One argument or result. monostate is the void result.
using AndroidValue = std::variant<std::monostate, bool, int32_t, int64_t, float, std::string>;

AndroidType TypeOf(const AndroidValue& v);
const char* AndroidTypeName(AndroidType t);

// The object behind a handle, implemented by the host side. Invoke runs the
// method whose name, argument types and result type match, and raises when
// there is none or when the method itself fails. The value it returns must
// have the type asked for.
class AndroidPeer {
 public:
  virtual ~AndroidPeer() = default;
  virtual AndroidValue Invoke(const std::string& method, AndroidType result,
                              const std::vector<AndroidValue>& args) = 0;
};

// The running platform as the engine reports it to the shell.
enum class RuntimePlatform { Linux, Android, IPhone, Windows };

// Process-wide routing state. The host installs its activity once the
// engine is up; Reset forgets it (tests, shutdown).
class AndroidBridge {
 public:
  static void Install(std::shared_ptr<AndroidPeer> activity, RuntimePlatform platform);
  static void Reset();
  static RuntimePlatform platform();
  static bool IsAndroid() { return platform() == RuntimePlatform::Android; }
};

// A handle to an Android object, or a null handle.
class AndroidObject {
 public:
  AndroidObject() = default;
  explicit AndroidObject(std::shared_ptr<AndroidPeer> peer) : peer_(std::move(peer)) {}

  bool IsNull() const { return peer_ == nullptr; }
  explicit operator bool() const { return !IsNull(); }

  // Calls a method without a result.
  template <typename... Args>
  void Call(const std::string& method, Args&&... args) const {
    Invoke(method, AndroidType::Void, {ToValue(std::forward<Args>(args))...});
  }

  // Calls a method whose result has type R (bool, int32_t, int64_t, float,
  // std::string).
  template <typename R, typename... Args>
  R Call(const std::string& method, Args&&... args) const {
    AndroidValue v = Invoke(method, TypeFor<R>(), {ToValue(std::forward<Args>(args))...});
    return std::get<R>(std::move(v));
  }

 private:
  AndroidValue Invoke(const std::string& method, AndroidType result,
                      std::vector<AndroidValue> args) const;

  template <typename R>
  static constexpr AndroidType TypeFor() {
    if constexpr (std::is_same_v<R, bool>)
      return AndroidType::Bool;
    else if constexpr (std::is_same_v<R, int32_t>)
      return AndroidType::Int;
    else if constexpr (std::is_same_v<R, int64_t>)
      return AndroidType::Long;
    else if constexpr (std::is_same_v<R, float>)
      return AndroidType::Float;
    else {
      static_assert(std::is_same_v<R, std::string>, "unsupported Android result type");
      return AndroidType::String;
    }
  }

  template <typename T>
  static AndroidValue ToValue(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>)
      return AndroidValue(v);
    else if constexpr (std::is_same_v<D, int32_t>)
      return AndroidValue(v);
    else if constexpr (std::is_same_v<D, int64_t>)
      return AndroidValue(v);
    else if constexpr (std::is_same_v<D, float>)
      return AndroidValue(v);
    else if constexpr (std::is_convertible_v<T, std::string_view>) {
      return AndroidValue(std::string(std::string_view(v)));
    } else {
      static_assert(std::is_same_v<D, void>,
                    "Android arguments are bool, int32_t, int64_t, float or text");
      return {};
    }
  }

  std::shared_ptr<AndroidPeer> peer_;
};

// A handle to an Android class. Only the engine's player class exists.
class AndroidClass {
 public:
  static constexpr const char* kPlayer = "engine.android.Player";

  // Raises AndroidException for a class other than kPlayer.
  explicit AndroidClass(std::string name);

  // The static object field `field`: "currentActivity" is the installed
  // activity on Android and a null object otherwise (or when none is
  // installed). Other fields raise AndroidException.
  AndroidObject GetStaticObject(const std::string& field) const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace engine
