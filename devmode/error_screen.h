// DevErrorScreen: development mode's error screen, drawn over the game (in
// the overlay, so the game's program and the pointer never reach it): what
// failed, the message with its file and line, and the Lua traceback, in
// text large enough to read at 1280 x 720 (and for OCR). The newest error
// replaces the one shown. Main thread only.
#pragma once

#include <memory>
#include <string>

namespace ui {
class Component;
class TextField;
}  // namespace ui

namespace roomshell {

class DevErrorScreen {
 public:
  static constexpr int kMaxTracebackLines = 14;

  // Adds its (hidden) panel to `overlay`.
  explicit DevErrorScreen(ui::Component& overlay);
  ~DevErrorScreen();
  DevErrorScreen(const DevErrorScreen&) = delete;
  DevErrorScreen& operator=(const DevErrorScreen&) = delete;

  // `entry` names what failed ("Main", "Update", "UI handler", "reload").
  void Show(const std::string& entry, const std::string& message, const std::string& traceback);
  void Hide();
  bool shown() const;
  // Keeps the panel sized to `width` x `height`.
  void Fit(float width, float height);

 private:
  std::shared_ptr<ui::Component> panel_;
  std::shared_ptr<ui::TextField> title_;
  std::shared_ptr<ui::TextField> message_;
  std::shared_ptr<ui::TextField> traceback_;
  std::shared_ptr<ui::TextField> hint_;
};

}  // namespace roomshell
