// DevInspector: development mode's inspector, toggled with F12 in the
// window and drawn over the game (in the overlay, beside the error screen):
//   - the UI tree under ui.Root, one line an element: its name, type,
//     bounds on the screen (x,y wxh) and whether it is shown, indented by
//     depth, as many lines as fit (the rest counted);
//   - the element under the pointer outlined, and its line marked ">";
//   - the last seconds' frame times (engine::FrameTimes) as bars against
//     the 16.7 ms of a 60 fps frame, with their average and longest.
// The tree and the bars are read again a few times a second, the outline
// whenever the pointer's element changes. Main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace engine {
class FrameTimes;
}
namespace ui {
class Component;
class Element;
class TextField;
}  // namespace ui

namespace roomshell {

class DevInspector {
 public:
  static constexpr int kBars = 90;  // each bar the longest of 2 frames
  static constexpr double kFrameMs = 1000.0 / 60;
  static constexpr float kTreeWidth = 600;
  static constexpr float kLineHeight = 20;

  // Adds its (hidden) parts to `overlay`.
  explicit DevInspector(ui::Component& overlay);
  ~DevInspector();
  DevInspector(const DevInspector&) = delete;
  DevInspector& operator=(const DevInspector&) = delete;

  void Toggle();
  bool shown() const;
  // Once a frame while shown: the element under the pointer (null: none)
  // and the frames so far.
  void Update(ui::Element* pointed, const engine::FrameTimes& frames, float width, float height);

  // The tree's text as the panel shows it (for tests and the log).
  static std::string TreeText(const ui::Component& root, const ui::Element* pointed, int max_lines);

 private:
  void Outline(const ui::Element* element);
  void ShowFrames(const engine::FrameTimes& frames);

  std::shared_ptr<ui::Component> panel_;
  std::shared_ptr<ui::Component> tree_box_;
  std::shared_ptr<ui::TextField> tree_;
  std::shared_ptr<ui::Component> frames_box_;
  std::shared_ptr<ui::TextField> frames_text_;
  std::vector<std::shared_ptr<ui::Component>> bars_;
  std::shared_ptr<ui::Component> budget_line_;
  std::vector<std::shared_ptr<ui::Component>> outline_;  // top, bottom, left, right
  std::weak_ptr<ui::Element> pointed_;
  bool pointed_any_ = false;
  std::chrono::steady_clock::time_point read_{};
};

}  // namespace roomshell
