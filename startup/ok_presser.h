// OkPresser: clicks the start-up message's OK for whoever is not tapping a
// phone. A person at the terminal presses Enter (TerminalInput turns each
// line of standard input into the message "PressOk" for the host object);
// an unattended run gives a delay, and the OK is clicked once it has been
// shown that many seconds. Either way only a shown OK is clicked. Main
// thread only, apart from TerminalInput's reader.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "engine/component.h"

namespace roomshell {

class OkPresser : public engine::Component {
 public:
  static constexpr const char* kMessage = "PressOk";

  // `auto_press_after`: seconds of real time the OK stays up before it is
  // clicked; none: only on request.
  explicit OkPresser(std::optional<double> auto_press_after = std::nullopt)
      : auto_press_after_(auto_press_after) {}

  void Awake() override;
  void Update() override;

  // Clicks the shown OK; logs that there is none otherwise.
  void Press();

 private:
  std::optional<double> auto_press_after_;
  std::optional<double> shown_since_;
};

// Reads standard input on a thread of its own and sends "PressOk" to
// `object_name` for every line. Stops at end of input or when destroyed
// (which must happen before the engine goes).
class TerminalInput {
 public:
  explicit TerminalInput(std::string object_name);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

 private:
  void Run();

  std::string object_name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace roomshell
