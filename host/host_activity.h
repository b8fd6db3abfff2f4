// The simulated host activity: the phone's own side of the shell. It
// implements every activity method the shell calls through the engine's
// Android bridge and answers, as the real activity does, later and by
// message: a method name and one string sent through the engine's message
// delivery to the scene object that carries the shell's callback receiver.
//
// Everything it answers comes from its DeviceProfile. Calls are checked
// against the real methods' signatures, so a call with the wrong argument or
// result types raises as it would on a phone, and methods the profile lists
// under "raises" raise with the profile's message.
//
// Delays are counted in the engine's real time (the manual clock in tests),
// by a small component on a scene object of its own ("HostActivity") that
// sends each answer when it is due. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/android_bridge.h"
#include "host/device_profile.h"

namespace host {

// The scene object the shell's callback receiver sits on, unless the host is
// told another.
inline constexpr const char* kDefaultCallbackObject = "GameApplication";

class HostActivity : public engine::AndroidPeer, public std::enable_shared_from_this<HostActivity> {
 public:
  struct Call {
    std::string method;
    std::vector<engine::AndroidValue> args;
  };

  // Creates the activity, installs it with the engine's Android bridge as
  // the profile's platform, and adds its message pump to the current
  // engine's scene. The bridge keeps it until the next Install or
  // engine::AndroidBridge::Reset.
  static std::shared_ptr<HostActivity> Install(
      DeviceProfile profile, std::string callback_object = kDefaultCallbackObject);

  HostActivity(DeviceProfile profile, std::string callback_object);

  engine::AndroidValue Invoke(const std::string& method, engine::AndroidType result,
                              const std::vector<engine::AndroidValue>& args) override;

  // Sends every answer whose time has come. The pump calls this each frame.
  void Pump(double now);

  // The profile is live: tests may change it between calls.
  DeviceProfile& profile() { return profile_; }
  const std::string& callback_object() const { return callback_object_; }
  const std::string& clipboard() const { return profile_.clipboard; }
  // The calls that reached a method (including the ones that raised), the
  // most recent few thousand of them.
  const std::vector<Call>& calls() const { return calls_; }
  // Answers scheduled but not yet sent.
  size_t pending() const { return outbox_.size(); }

 private:
  struct Outgoing {
    double due;
    std::string method;
    std::string text;
  };

  engine::AndroidValue Dispatch(const std::string& method,
                                const std::vector<engine::AndroidValue>& args);
  void Answer(double delay, std::string method, std::string text);
  std::string InstallStatus(double now) const;
  std::string PickedPicture() const;
  static double Now();

  DeviceProfile profile_;
  std::string callback_object_;
  std::vector<Call> calls_;
  std::vector<Outgoing> outbox_;
  size_t install_requests_ = 0;
  double install_started_ = -1;  // real time of the last hand-over, or -1
};

}  // namespace host
