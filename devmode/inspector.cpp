/*
 * Shows a text dump of the UI tree, an outline around one element and a chart of frame times.
 * Update drives it: it lays out the two boxes, moves the outline as soon as the pointed element
 * changes, and rebuilds the text and chart on such a change or once 250 ms have passed. The bars
 * and outline sides are made once in the constructor and later just moved, resized or hidden.
 * Toggle clears the remembered read time and element, which the next Update compares against.
 */
#include "devmode/inspector.h"

#include <algorithm>
#include <cstdio>

#include "engine/frame_times.h"
#include "ui/component.h"
#include "ui/root.h"
#include "ui/text_field.h"

namespace roomshell {

namespace {

constexpr float kMargin = 8;
constexpr float kTop = 56;  // below the badge
constexpr float kFramesWidth = 380;
constexpr float kFramesHeight = 150;
constexpr float kBarsHeight = 90;
constexpr float kOutline = 3;
constexpr auto kReadEvery = std::chrono::milliseconds(250);

std::shared_ptr<ui::Component> Box(ui::Component& parent, const char* name, engine::Color color) {
  auto box = std::make_shared<ui::Component>();
  box->set_name(name);
  ui::Style style;
  style.background = color;
  box->set_style(style);
  parent.AddChild(box);
  return box;
}

std::shared_ptr<ui::TextField> Text(ui::Component& parent, const char* name, float size) {
  auto text = std::make_shared<ui::TextField>();
  text->set_name(name);
  ui::Style style;
  style.fontSize = size;
  style.color = engine::Color{1, 1, 1, 1};
  style.align = ui::TextAlign::Left;
  text->set_style(style);
  parent.AddChild(text);
  return text;
}

// The first cast that answers names the type, so the order of the tests decides for an element
// that answers several.
const char* TypeName(ui::Element& e) {
  if (e.asButton() != nullptr) return "Button";
  if (e.asTextField() != nullptr) return "TextField";
  if (e.asList() != nullptr) return "List";
  if (e.asSlider() != nullptr) return "Slider";
  if (e.asGraph() != nullptr) return "Graph";
  if (e.asCom() != nullptr) return "Component";
  return "Element";
}

// Walks the tree depth first, a parent's line before its children's. The pointed element is
// compared by address and not read through.
struct TreeWriter {
  const ui::Element* pointed;
  int max_lines;
  std::string text;
  int lines = 0;
  int left_out = 0;

  void Add(ui::Element& e, int depth, float x, float y) {
    // x and y are the parent's place on the screen: a child at 10,20 in a parent at 100,50 is
    // written as 110,70.
    const float ax = x + e.x(), ay = y + e.y();
    if (lines < max_lines) {
      char bounds[96];
      std::snprintf(bounds, sizeof bounds, "%.0f,%.0f %.0fx%.0f", ax, ay, e.width(), e.height());
      text += (&e == pointed ? "> " : "  ");
      text += std::string(static_cast<size_t>(depth) * 2, ' ');
      text += (e.name().empty() ? "(unnamed)" : e.name()) + "  " + TypeName(e) + "  " + bounds +
              (e.IsShown() ? "  shown" : "  hidden") + "\n";
      ++lines;
    } else {
      ++left_out;
    }
    // Goes on below elements that got no line, so that left_out counts the whole rest of the tree.
    if (ui::Component* com = e.asCom())
      for (const auto& child : com->children()) Add(*child, depth + 1, ax, ay);
  }
};

// Where `e` is on the screen: its place plus its parents'.
void ScreenPlace(const ui::Element& e, float* x, float* y) {
  *x = e.x();
  *y = e.y();
  for (const ui::Component* p = e.parent(); p != nullptr; p = p->parent()) {
    *x += p->x();
    *y += p->y();
  }
}

}  // namespace

DevInspector::DevInspector(ui::Component& overlay) {
  panel_ = std::make_shared<ui::Component>();
  panel_->set_name("dev-inspector");
  tree_box_ = Box(*panel_, "inspector-tree", engine::Color{0.05f, 0.07f, 0.12f, 0.88f});
  tree_ = Text(*tree_box_, "inspector-tree-text", 16);
  frames_box_ = Box(*panel_, "inspector-frames", engine::Color{0.05f, 0.07f, 0.12f, 0.88f});
  frames_text_ = Text(*frames_box_, "inspector-frames-text", 16);
  for (int i = 0; i < kBars; ++i)
    bars_.push_back(Box(*frames_box_, "frame-bar", engine::Color{0.3f, 0.85f, 0.4f, 1}));
  budget_line_ = Box(*frames_box_, "frame-budget", engine::Color{1, 0.8f, 0.2f, 1});
  // Outline addresses the sides by index, so this order must stay as it is.
  for (const char* side : {"outline-top", "outline-bottom", "outline-left", "outline-right"}) {
    outline_.push_back(Box(*panel_, side, engine::Color{1, 0.2f, 0.9f, 1}));
    outline_.back()->set_visible(false);
  }
  panel_->set_visible(false);
  overlay.AddChild(panel_);
}

DevInspector::~DevInspector() { panel_->RemoveFromParent(); }

void DevInspector::Toggle() {
  panel_->set_visible(!panel_->visible());
  // Back to the clock's epoch, so that the interval check in Update does not hold back the first
  // reading after the panel opens.
  read_ = {};
  pointed_.reset();
  pointed_any_ = false;
}

bool DevInspector::shown() const { return panel_->visible(); }

std::string DevInspector::TreeText(const ui::Component& root, const ui::Element* pointed,
                                   int max_lines) {
  TreeWriter writer{pointed, max_lines, {}};
  // The root gets no line itself, but its place is where its children's screen positions start.
  for (const auto& child : root.children()) writer.Add(*child, 0, root.x(), root.y());
  // Both counts are tested because a max_lines of 0 also writes no lines, though the tree is not
  // empty.
  if (writer.lines == 0 && writer.left_out == 0) return "(ui.Root is empty)\n";
  if (writer.left_out > 0) writer.text += "  ... " + std::to_string(writer.left_out) + " more\n";
  return writer.text;
}

void DevInspector::Update(ui::Element* pointed, const engine::FrameTimes& frames, float width,
                          float height) {
  if (!shown()) return;
  panel_->SetSize(width, height);
  // Keeps room for one line when the window is very low.
  const float tree_height = std::max(kLineHeight, height - kTop - kMargin);
  tree_box_->SetXY(kMargin, kTop);
  tree_box_->SetSize(kTreeWidth, tree_height);
  tree_->SetXY(8, 4);
  frames_box_->SetXY(width - kFramesWidth - kMargin, height - kFramesHeight - kMargin);
  frames_box_->SetSize(kFramesWidth, kFramesHeight);

  // The weak pointer alone is not enough: once the pointed element is destroyed it yields null,
  // which equals a pointer now over nothing, and the old outline would stay. pointed_any_
  // remembers that there was an element.
  const bool moved = pointed_any_ != (pointed != nullptr) || pointed_.lock().get() != pointed;
  if (moved) {
    pointed_any_ = pointed != nullptr;
    // Held weakly, so the inspector does not keep alive an element the game has dropped.
    pointed_ = pointed != nullptr ? pointed->weak_from_this() : std::weak_ptr<ui::Element>();
    Outline(pointed);
  }
  const auto now = std::chrono::steady_clock::now();
  // A move skips the wait, so the ">" mark changes together with the outline.
  if (!moved && now - read_ < kReadEvery) return;
  read_ = now;
  // One line is held back for the "... more" line. At height 720 the box is 656 high: 648 / 20
  // gives 32, so 31 elements are listed.
  const int lines = std::max(1, static_cast<int>((tree_height - 8) / kLineHeight) - 1);
  const std::string text = TreeText(ui::Root::Instance(), pointed, lines);
  // As high as its lines: a text is centred in its box.
  const auto shown_lines = static_cast<float>(std::count(text.begin(), text.end(), '\n'));
  tree_->SetSize(kTreeWidth - 16, std::min(tree_height - 8, shown_lines * kLineHeight + 4));
  tree_->set_text(text);
  ShowFrames(frames);
}

void DevInspector::Outline(const ui::Element* e) {
  for (const auto& side : outline_) side->set_visible(e != nullptr);
  if (e == nullptr) return;
  float x = 0, y = 0;
  ScreenPlace(*e, &x, &y);
  const float w = e->width(), h = e->height();
  // The sides lie just outside the element and leave it uncovered; top and bottom also fill the
  // corners. For an element at 100,50 of 40x20, the top is 46x3 at 97,47 and the left side 3x20 at
  // 97,50.
  outline_[0]->SetXY(x - kOutline, y - kOutline);
  outline_[0]->SetSize(w + 2 * kOutline, kOutline);
  outline_[1]->SetXY(x - kOutline, y + h);
  outline_[1]->SetSize(w + 2 * kOutline, kOutline);
  outline_[2]->SetXY(x - kOutline, y);
  outline_[2]->SetSize(kOutline, h);
  outline_[3]->SetXY(x + w, y);
  outline_[3]->SetSize(kOutline, h);
}

void DevInspector::ShowFrames(const engine::FrameTimes& frames) {
  // Two frames a bar, so at most 180 are read. The "last 3 s" in the label is 180 / 60, computed
  // from the bar count and not from the measured times.
  const size_t count = std::min(frames.size(), static_cast<size_t>(kBars) * 2);
  double total = 0, longest = 0;
  for (size_t i = 0; i < count; ++i) {
    const double ms = std::chrono::duration<double, std::milli>(frames.Newest(i).took).count();
    total += ms;
    longest = std::max(longest, ms);
  }
  char line[160];
  std::snprintf(line, sizeof line, "frames, last %.0f s: average %.2f ms, longest %.2f ms",
                static_cast<double>(kBars) * 2 / 60, count > 0 ? total / count : 0.0, longest);
  frames_text_->SetXY(10, 6);
  frames_text_->SetSize(kFramesWidth - 20, 40);
  frames_text_->set_text(line);
  // The bars: newest on the right, a 60 fps frame's time at two thirds of
  // the height.
  const float bar_width = (kFramesWidth - 20) / kBars;
  const float base = kFramesHeight - 8;
  // Pixels per millisecond: 90 * 2 / 3 is 60, over 16.67 ms gives 3.6. A frame of 25 ms fills the
  // full 90, and longer ones are cut off there.
  const double scale = kBarsHeight * 2 / 3 / kFrameMs;
  for (int b = 0; b < kBars; ++b) {
    double ms = 0;
    // Bar b takes the longer of frames 2b and 2b + 1, so one slow frame is not averaged away. With
    // too few frames the loop ends early and ms stays 0.
    for (size_t f = static_cast<size_t>(b) * 2; f < static_cast<size_t>(b) * 2 + 2 && f < count;
         ++f)
      ms = std::max(ms, std::chrono::duration<double, std::milli>(frames.Newest(f).took).count());
    // A measured frame gets at least one pixel; a bar without frames gets height 0.
    const float h = static_cast<float>(
        std::clamp(ms * scale, ms > 0 ? 1.0 : 0.0, static_cast<double>(kBarsHeight)));
    auto& bar = bars_[static_cast<size_t>(kBars - 1 - b)];
    bar->SetXY(10 + (kBars - 1 - b) * bar_width, base - h);
    // Each bar has 360 / 90 = 4 pixels, one of them left as a gap.
    bar->SetSize(std::max(1.0f, bar_width - 1), h);
  }
  budget_line_->SetXY(10, base - static_cast<float>(kFrameMs * scale));
  budget_line_->SetSize(kFramesWidth - 20, 1);
}

}  // namespace roomshell
