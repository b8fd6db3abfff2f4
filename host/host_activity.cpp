/*
 * Answers the shell's Android calls from a device profile. Install registers a HostActivity with
 * the bridge and puts an ActivityPump into the scene. Invoke checks a call against the method
 * table, records it, raises if the profile says so and otherwise passes it to Dispatch. Queries
 * return their value at once; login, share and picture results go through Answer into outbox_, and
 * Pump sends them to the callback object when they are due. Due times and the pump use the same
 * real-time clock.
 */
#include "host/host_activity.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "engine/component.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/time.h"

namespace host {
namespace {

using engine::AndroidType;
using engine::AndroidValue;

// Types must match exactly, so an Int passed where Long is declared finds no method. args refers
// to its elements without owning them, which suits a constant table.
struct Signature {
  const char* method;
  AndroidType result;
  std::initializer_list<AndroidType> args;
};

// The activity's methods as the shell may call them.
const std::array<Signature, 11> kMethods = {{
    {"__auth", AndroidType::Void, {AndroidType::Int, AndroidType::String}},
    {"__shareLink",
     AndroidType::Void,
     {AndroidType::Int, AndroidType::String, AndroidType::String}},
    {"__copyTextToClipboard", AndroidType::Void, {AndroidType::String}},
    {"__getBattery", AndroidType::Float, {}},
    {"__getRoomID", AndroidType::String, {}},
    {"__requestApkInstall", AndroidType::String, {AndroidType::String, AndroidType::Long}},
    {"__getApkInstallStatus", AndroidType::String, {}},
    {"__getInstalledVersionCode", AndroidType::Long, {}},
    {"__installApk", AndroidType::Void, {AndroidType::String}},
    {"__getVersion", AndroidType::Int, {}},
    {"__pickImage", AndroidType::Void, {AndroidType::String}},
}};

std::string Describe(const std::string& method, AndroidType result,
                     const std::vector<AndroidValue>& args) {
  std::string s = method + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += ", ";
    s += engine::AndroidTypeName(engine::TypeOf(args[i]));
  }
  return s + ") -> " + engine::AndroidTypeName(result);
}

bool Matches(const Signature& sig, AndroidType result, const std::vector<AndroidValue>& args) {
  // The counts are compared first because std::equal takes its length from sig.args and would read
  // past the end of a shorter args.
  if (sig.result != result || sig.args.size() != args.size()) return false;
  return std::equal(sig.args.begin(), sig.args.end(), args.begin(),
                    [](AndroidType t, const AndroidValue& v) { return engine::TypeOf(v) == t; });
}

// Install also finds the previous pump by this name.
constexpr const char* kPumpObject = "HostActivity";
// At 4096 entries Invoke drops the oldest 2048 and then adds the new call, leaving 2049. Dropping
// half at a time keeps the erasing rare.
constexpr size_t kMaxRecordedCalls = 4096;

// Needs arguments that Invoke has already matched: i is not checked, and std::get throws when the
// value is not a string.
const std::string& Text(const std::vector<AndroidValue>& args, size_t i) {
  return std::get<std::string>(args[i]);
}

// Runs the activity's answers when they are due, on the main thread.
class ActivityPump : public engine::Component {
 public:
  // Holds the activity weakly, so the pump does not keep it alive; once the activity is gone,
  // Update does nothing.
  explicit ActivityPump(std::weak_ptr<HostActivity> activity) : activity_(std::move(activity)) {}
  void Update() override {
    if (auto a = activity_.lock()) a->Pump(engine::Time::realtimeSinceStartup());
  }

 private:
  std::weak_ptr<HostActivity> activity_;
};

}  // namespace

// Compares names only, using the table Invoke searches, so both agree on which methods exist.
bool IsActivityMethod(std::string_view name) {
  return std::any_of(kMethods.begin(), kMethods.end(),
                     [&](const Signature& s) { return name == s.method; });
}

std::shared_ptr<HostActivity> HostActivity::Install(DeviceProfile profile,
                                                    std::string callback_object) {
  auto activity = std::make_shared<HostActivity>(std::move(profile), std::move(callback_object));
  engine::RuntimePlatform platform = engine::RuntimePlatform::Linux;
  const std::string& name = activity->profile_.platform;
  if (name == "Android") platform = engine::RuntimePlatform::Android;
  if (name == "iOS") platform = engine::RuntimePlatform::IPhone;
  if (name == "Windows") platform = engine::RuntimePlatform::Windows;
  engine::AndroidBridge::Install(activity, platform);
  // One pump per scene: a new activity replaces the one before it.
  if (auto old = engine::GameObject::Find(kPumpObject)) engine::GameObject::Destroy(old);
  engine::GameObject::Create(kPumpObject)->AddComponent<ActivityPump>(activity);
  return activity;
}

HostActivity::HostActivity(DeviceProfile profile, std::string callback_object)
    : profile_(std::move(profile)), callback_object_(std::move(callback_object)) {}

double HostActivity::Now() { return engine::Time::realtimeSinceStartup(); }

AndroidValue HostActivity::Invoke(const std::string& method, AndroidType result,
                                  const std::vector<AndroidValue>& args) {
  auto sig = std::find_if(kMethods.begin(), kMethods.end(),
                          [&](const Signature& s) { return method == s.method; });
  if (sig == kMethods.end() || !Matches(*sig, result, args)) {
    throw engine::AndroidException("NoSuchMethodError: " + Describe(method, result, args));
  }
  // A long session polls some methods every frame; keep the recent calls.
  if (calls_.size() >= kMaxRecordedCalls)
    calls_.erase(calls_.begin(), calls_.begin() + kMaxRecordedCalls / 2);
  calls_.push_back({method, args});
  // Comes after the recording and before Dispatch: a raising call is kept in calls_ but queues no
  // answer and uses up no installer status.
  if (auto failing = profile_.raises.find(method); failing != profile_.raises.end()) {
    engine::Log::Info("[HostActivity] " + method + " raises: " + failing->second);
    throw engine::AndroidException(failing->second);
  }
  AndroidValue answer = Dispatch(method, args);
  // Actions show in the log as a phone would show them; the queries, some
  // of which are polled every frame, do not. Texts may be private (codes,
  // clipboard), so only names and statuses are logged.
  if (sig->result == AndroidType::Void) engine::Log::Info("[HostActivity] " + method);
  if (method == "__requestApkInstall") {
    engine::Log::Info("[HostActivity] " + method + ": " + std::get<std::string>(answer));
  }
  return answer;
}

// Expects a call that Invoke has checked. A name without a branch falls through to the __pickImage
// code at the end, so a new row in kMethods needs a branch here too.
AndroidValue HostActivity::Dispatch(const std::string& method,
                                    const std::vector<AndroidValue>& args) {
  if (method == "__auth") {
    const WeChatProfile& w = profile_.wechat;
    switch (w.result) {
      case WeChatProfile::Result::Code:
        Answer(w.delay, "WXGetToken", w.code);
        break;
      case WeChatProfile::Result::Error:
        Answer(w.delay, "WXAuthError", w.reason);
        break;
      case WeChatProfile::Result::Reauthorize:
        Answer(w.delay, "CheckAccessToken", "");
        break;
      case WeChatProfile::Result::NoAnswer:
        break;
    }
    return {};
  }
  if (method == "__shareLink") {
    if (profile_.share.completes) Answer(profile_.share.delay, Text(args, 2), "");
    return {};
  }
  if (method == "__copyTextToClipboard") {
    profile_.clipboard = Text(args, 0);
    return {};
  }
  if (method == "__getBattery") return static_cast<float>(profile_.battery);
  if (method == "__getRoomID") return profile_.room_id;
  if (method == "__requestApkInstall") {
    const auto& answers = profile_.installer.request_statuses;
    // The index stops at the last entry: with two statuses, three requests give entries 0, 1 and
    // 1. The list must not be empty, or size() - 1 would wrap round.
    std::string status = answers[std::min(install_requests_, answers.size() - 1)];
    ++install_requests_;
    // Each request starts the status steps anew, even when earlier ones have not run out.
    install_started_ = Now();
    return status;
  }
  if (method == "__getApkInstallStatus") return InstallStatus(Now());
  if (method == "__getInstalledVersionCode") return profile_.installed_version_code;
  if (method == "__installApk") return {};
  if (method == "__getVersion") return profile_.version;
  // "__pickImage": the argument names the message that carries the picture.
  const PickImageProfile& p = profile_.pick_image;
  if (p.result != PickImageProfile::Result::NoAnswer)
    Answer(p.delay, Text(args, 0), PickedPicture());
  return {};
}

// A negative install_started_ means no hand-over yet. With a start at 10 and steps A for 2 s, B
// for 3 s and C, the answer is A before 12, B from 12 until just before 15, then C. The loop
// leaves out the last step, so its seconds do not matter.
std::string HostActivity::InstallStatus(double now) const {
  if (install_started_ < 0) return profile_.installer.idle_status;
  const auto& steps = profile_.installer.statuses;
  double end = install_started_;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    end += steps[i].seconds;
    if (now < end) return steps[i].status;
  }
  return steps.back().status;
}

std::string HostActivity::PickedPicture() const {
  const PickImageProfile& p = profile_.pick_image;
  switch (p.result) {
    case PickImageProfile::Result::Base64:
      return p.base64;
    case PickImageProfile::Result::File:
      // The file is read when the shell makes the call, not when the answer is due. A missing,
      // oversized or unreadable file gives the same empty text as a user who backed out.
      try {
        return common::Base64Encode(ReadProfileFile(p.file, kMaxPictureBytes));
      } catch (const std::exception& e) {
        engine::Log::Warning("[HostActivity] cannot read the picture to pick: " +
                             std::string(e.what()));
        return "";
      }
    default:
      return "";
  }
}

// Only queues, even with delay 0; sending is left to Pump. A call at 12.0 with delay 0.5 falls due
// at 12.5.
void HostActivity::Answer(double delay, std::string method, std::string text) {
  outbox_.push_back({Now() + delay, std::move(method), std::move(text)});
}

void HostActivity::Pump(double now) {
  // Answers go out in the order they fall due; equal times keep call order.
  std::stable_sort(outbox_.begin(), outbox_.end(),
                   [](const Outgoing& a, const Outgoing& b) { return a.due < b.due; });
  size_t sent = 0;
  while (sent < outbox_.size() && outbox_[sent].due <= now) {
    const Outgoing& m = outbox_[sent];
    engine::Log::Info("[HostActivity] answers " + m.method + " to " + callback_object_);
    engine::Engine::Current().SendMessage(callback_object_, m.method, m.text);
    ++sent;
  }
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(sent));
}

}  // namespace host
