// The pointer's hit test on a small tree built in code: overlapping buttons,
// a button reaching out of its parent, hidden ones (own flag, page), a
// disabled one over another, a disabled container, a button holding a
// button, and a plain component covering everything.
#include "desktop/hit_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/ui_tree.h"
#include "ui/controller.h"

namespace {

template <class T>
T* Add(ui::Component& parent, const std::string& name, float x, float y, float w, float h) {
  return engine_test::AddElement<T>(parent, name, x, y, w, h);
}

class HitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.SetSize(400, 300);
    auto* panel = Add<ui::Component>(root_, "panel", 100, 50, 200, 150);
    Add<ui::Button>(*panel, "btn_a", 10, 10, 80, 40);      // 110..190 x 60..100
    Add<ui::Button>(*panel, "btn_b", 50, 20, 80, 40);      // 150..230 x 70..110, above btn_a
    Add<ui::Button>(*panel, "btn_out", 180, 100, 80, 40);  // 280..360, cut at 300 by the panel
    Add<ui::Button>(*panel, "btn_hidden", 10, 100, 40, 40)->set_visible(false);
    state_ = std::make_shared<ui::Controller>("state", std::vector<std::string>{"a", "b"});
    panel->AddController(state_);
    Add<ui::Button>(*panel, "btn_page", 60, 100, 40, 40)->SetPageCondition(state_, {1});
    Add<ui::Button>(*panel, "btn_under", 120, 100, 40, 40);  // 220..260 x 150..190
    Add<ui::Button>(*panel, "btn_disabled", 120, 100, 40, 40)->set_enabled(false);
    auto* off = Add<ui::Component>(root_, "off", 0, 0, 100, 50);
    off->set_enabled(false);
    Add<ui::Button>(*off, "btn_in_off", 0, 0, 100, 50);
    auto* parent = Add<ui::Button>(root_, "btn_parent", 0, 250, 100, 50);
    Add<ui::Button>(*parent, "btn_child", 50, 0, 50, 50);
    auto* list = Add<ui::List>(root_, "list", 320, 0, 80, 100);
    Add<ui::Button>(*list, "item0", 0, 0, 80, 30);
    // Over everything, holding nothing the pointer wants.
    Add<ui::Component>(root_, "cover", 0, 0, 400, 300);
  }

  std::string ButtonName(float x, float y) {
    ui::Button* b = desktop::ButtonAt(root_, x, y);
    return b != nullptr ? b->name() : "";
  }

  ui::Component root_;
  std::shared_ptr<ui::Controller> state_;
};

TEST_F(HitTest, FindsTheTopmostShownEnabledButtonInsideItsParents) {
  const struct {
    float x, y;
    const char* button;
  } cases[] = {
      {120, 70, "btn_a"},
      {110, 60, "btn_a"},  // the box's first pixel
      {189.5f, 65, "btn_a"},
      {190, 65, ""},       // and its end
      {160, 80, "btn_b"},  // over btn_a: the later child
      {290, 160, "btn_out"},
      {320, 160, ""},           // outside its parent: clipped
      {120, 160, ""},           // hidden by its own flag
      {170, 160, ""},           // hidden by its page
      {230, 160, "btn_under"},  // the disabled one lets it through
      {10, 10, ""},             // inside a disabled component
      {60, 260, "btn_child"},
      {10, 260, "btn_parent"},
      {330, 10, "item0"},
      {330, 50, ""},
      {-1, 10, ""},
      {400, 10, ""},
      {5, 300, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ButtonName(c.x, c.y), c.button) << c.x << "," << c.y;
  }
  state_->set_selectedIndex(1);
  EXPECT_EQ(ButtonName(170, 160), "btn_page");
}

TEST_F(HitTest, FindsTheListUnderThePointerThroughItsItems) {
  ui::List* list = desktop::ListAt(root_, 330, 10);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->name(), "list");
  EXPECT_EQ(desktop::ListAt(root_, 330, 99)->name(), "list");
  EXPECT_EQ(desktop::ListAt(root_, 310, 10), nullptr);
  list->set_visible(false);
  EXPECT_EQ(desktop::ListAt(root_, 330, 10), nullptr);
  EXPECT_EQ(ButtonName(330, 10), "");
}

}  // namespace

namespace {

// What the inspector outlines: the topmost shown element of any kind, the
// cover over everything included, disabled ones too; none outside the root.
TEST_F(HitTest, FindsTheTopmostShownElementOfAnyKind) {
  const auto name = [this](float x, float y) {
    ui::Element* e = desktop::ElementAt(root_, x, y);
    return e != nullptr ? e->name() : "";
  };
  EXPECT_EQ(name(160, 80), "cover");
  root_.GetChild("cover")->set_visible(false);
  const struct {
    float x, y;
    const char* element;
  } cases[] = {
      {160, 80, "btn_b"},     {230, 160, "btn_disabled"},
      {10, 10, "btn_in_off"}, {60, 260, "btn_child"},
      {105, 60, "panel"},     {120, 160, "panel"},
      {330, 50, "list"},      {5, 120, ""},
      {400, 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name(c.x, c.y), c.element) << c.x << "," << c.y;
}

}  // namespace
