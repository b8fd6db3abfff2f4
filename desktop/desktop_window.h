// DesktopWindow: the engine's screen in a desktop window (SDL2), and the
// window's mouse, wheel and keys turned into what a finger does on a phone.
//
// Showing: the framebuffer is scaled to fit the window, keeping its aspect
// (bars fill the rest), and is presented only when its version has moved or
// the window needs repainting (shown again, resized); a static screen is not
// presented again. The window opens at the framebuffer's size times `scale`.
//
// Input, handled by Update between frames: a left press clicks the topmost
// shown, enabled button under the pointer (desktop/hit_test.h) with
// FireClick, as a tap would, and logs "[DesktopWindow] clicked NAME" (the
// button looks pressed until the mouse button comes up); the
// wheel scrolls the topmost list under the pointer; Enter calls `on_enter`
// (the start-up message's OK, as at the terminal), F12 `on_f12` (the
// development mode's inspector); closing the window logs
// "[DesktopWindow] window closed" and sets closeRequested() for the caller
// to quit the way it always quits. Pointer positions are mapped from the
// window through the letterbox to framebuffer pixels and then to the root's
// coordinates (root size over framebuffer size).
//
// While a script holds the frame, PollClose (called on the main thread, from
// inside the script's run) takes in the input that came meanwhile and says
// whether the window was closed; the input waits for the next Update.
//
// Waiting: WaitUntil sleeps in the window system's event wait until the next
// frame is due and wakes early for input, so an idle window costs next to
// nothing; install it as the frame clock's waiter.
//
// One window a process; main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

union SDL_Event;
namespace ui {
class Button;
}

namespace desktop {

// No window can be opened: what() is the window system's reason.
class NoDisplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WindowOptions {
  double scale = 1;
  std::function<void()> on_enter;
  std::function<void()> on_f12;
};

class DesktopWindow {
 public:
  // Pixels the wheel scrolls a list per notch.
  static constexpr float kWheelStep = 48;

  // Throws NoDisplayError when the window system cannot start or the window
  // cannot be made.
  explicit DesktopWindow(WindowOptions options);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Handles the input that came since the last call, then presents the
  // screen if it changed.
  void Update();
  void WaitUntil(std::chrono::steady_clock::time_point due);
  bool PollClose();
  bool closeRequested() const { return close_requested_; }
  // How many times the screen was presented.
  long presentCount() const { return presents_; }
  // Where the pointer is, in the root's coordinates; none when it is not
  // over the screen in the window.
  std::optional<std::pair<float, float>> PointerInRoot() const;

 private:
  struct Sdl;

  void Handle(const SDL_Event& event);
  void Present();
  bool ToRoot(int window_x, int window_y, float* x, float* y) const;

  WindowOptions options_;
  std::unique_ptr<Sdl> sdl_;
  std::weak_ptr<ui::Button> held_;  // pressed by the mouse, drawn so
  bool close_requested_ = false;
  bool repaint_ = true;
  long presents_ = 0;
};

}  // namespace desktop
