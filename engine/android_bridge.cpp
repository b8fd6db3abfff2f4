#include "engine/android_bridge.h"

#include "common/mutex.h"

namespace engine {
namespace {

// Installed once by the host and read by shell code on the main thread; the
// lock only keeps a test's Reset from racing a late reader.
struct Routing {
  common::Mutex mu;
  std::shared_ptr<AndroidPeer> activity ROOMSHELL_GUARDED_BY(mu);
  RuntimePlatform platform ROOMSHELL_GUARDED_BY(mu) = RuntimePlatform::Linux;
};

Routing& State() {
  static Routing routing;
  return routing;
}

}  // namespace

AndroidType TypeOf(const AndroidValue& v) {
  switch (v.index()) {
    case 1:
      return AndroidType::Bool;
    case 2:
      return AndroidType::Int;
    case 3:
      return AndroidType::Long;
    case 4:
      return AndroidType::Float;
    case 5:
      return AndroidType::String;
    default:
      return AndroidType::Void;
  }
}

const char* AndroidTypeName(AndroidType t) {
  switch (t) {
    case AndroidType::Void:
      return "void";
    case AndroidType::Bool:
      return "boolean";
    case AndroidType::Int:
      return "int";
    case AndroidType::Long:
      return "long";
    case AndroidType::Float:
      return "float";
    case AndroidType::String:
      return "String";
  }
  return "?";
}

void AndroidBridge::Install(std::shared_ptr<AndroidPeer> activity, RuntimePlatform platform) {
  Routing& r = State();
  common::MutexLock lock(r.mu);
  r.activity = std::move(activity);
  r.platform = platform;
}

void AndroidBridge::Reset() { Install(nullptr, RuntimePlatform::Linux); }

RuntimePlatform AndroidBridge::platform() {
  Routing& r = State();
  common::MutexLock lock(r.mu);
  return r.platform;
}

AndroidValue AndroidObject::Invoke(const std::string& method, AndroidType result,
                                   std::vector<AndroidValue> args) const {
  if (peer_ == nullptr) {
    throw common::NullReferenceException("Object reference not set to an instance of an object");
  }
  AndroidValue v = peer_->Invoke(method, result, args);
  if (TypeOf(v) != result) {
    // A peer that breaks its own contract is a bug on the host side; report
    // it the way a mismatched signature would be reported.
    throw AndroidException("method " + method + " returned " + AndroidTypeName(TypeOf(v)) +
                           " where " + AndroidTypeName(result) + " was expected");
  }
  return v;
}

AndroidClass::AndroidClass(std::string name) : name_(std::move(name)) {
  if (name_ != kPlayer) throw AndroidException("ClassNotFoundException: " + name_);
}

AndroidObject AndroidClass::GetStaticObject(const std::string& field) const {
  if (field != "currentActivity") {
    throw AndroidException("NoSuchFieldError: no static field " + field + " in " + name_);
  }
  Routing& r = State();
  common::MutexLock lock(r.mu);
  if (r.platform != RuntimePlatform::Android) return AndroidObject();
  return AndroidObject(r.activity);
}

}  // namespace engine
