/*
 * Update, the PressOk message and the terminal reader all lead to Press, which looks up VerCheck
 * afresh and checks again that the OK is shown. The reader thread never touches the presser
 * itself; it only sends the message through the engine.
 */
#include "startup/ok_presser.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "engine/engine.h"
#include "engine/log.h"
#include "engine/time.h"
#include "startup/ver_check.h"

namespace roomshell {

void OkPresser::Awake() {
  RegisterMessage(kMessage, [this](const std::string&) { Press(); });
}

void OkPresser::Update() {
  VerCheck* check = VerCheck::Instance();
  if (check == nullptr || !check->IsOkShown()) {
    // Hiding the OK clears the start time, so the next one shown gets the full delay.
    shown_since_.reset();
    return;
  }
  double now = engine::Time::realtimeSinceStartup();
  if (!shown_since_) {
    shown_since_ = now;
    if (auto_press_after_) {
      char seconds[32];
      std::snprintf(seconds, sizeof(seconds), "%g", *auto_press_after_);
      engine::Log::Info(std::string("[OkPresser] OK will be clicked in ") + seconds + " s");
    } else {
      engine::Log::Info("[OkPresser] press Enter to click OK");
    }
  }
  // With a delay of 5, an OK first seen at 12.0 s is clicked in the first frame at or after 17.0
  // s.
  if (auto_press_after_ && now - *shown_since_ >= *auto_press_after_) Press();
}

void OkPresser::Press() {
  VerCheck* check = VerCheck::Instance();
  shown_since_.reset();
  if (check != nullptr && check->IsOkShown()) {
    engine::Log::Info("[OkPresser] OK clicked");
    check->ClickOk();
  } else {
    engine::Log::Info("[OkPresser] no OK button is shown");
  }
}

// The thread starts last, as the members are declared, so Run finds the name and the stop flag
// ready.
TerminalInput::TerminalInput(std::string object_name)
    : object_name_(std::move(object_name)), thread_([this] { Run(); }) {}

TerminalInput::~TerminalInput() {
  stop_ = true;
  thread_.join();
}

void TerminalInput::Run() {
  // Poll with a short timeout so that the destructor never waits on a read.
  while (!stop_) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&fd, 1, 100);
    if (ready < 0) return;
    if (ready == 0) continue;
    char buffer[256];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n <= 0) return;  // end of input (or no terminal): nothing more to read
    // One read may hold several lines or part of one; counting newlines gives one message per line
    // either way.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        engine::Engine* engine = engine::Engine::TryCurrent();
        if (engine != nullptr) engine->SendMessage(object_name_, OkPresser::kMessage, "");
      }
    }
  }
}

}  // namespace roomshell
