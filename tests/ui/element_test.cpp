/*
 * Checks the rules the UI elements keep among themselves: who owns and orders children, when a
 * change is reported, how values are clamped and how a list lays out its items. The tests call the
 * elements directly, without an engine or a drawn frame, and read the result straight after each
 * call. Several of them use state shared by the process, namely the root, the font cache and the
 * change counter, so the fixture resets the toolkit after each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/texture.h"
#include "ui/button.h"
#include "ui/change_counter.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/font_cache.h"
#include "ui/graph.h"
#include "ui/list.h"
#include "ui/root.h"
#include "ui/slider.h"
#include "ui/text_field.h"
#include "ui/toolkit.h"

namespace {

class UiElementTest : public ::testing::Test {
 protected:
  // Root::Instance outlives a test: a child or a size left in it, such as the 100 by 100 from the
  // relation test, would upset the index and default-size checks of the next one.
  void TearDown() override { ui::Toolkit::Reset(); }
};

TEST_F(UiElementTest, ButtonClickSetReplacesAndAddAppends) {
  auto button = std::make_shared<ui::Button>();
  std::vector<std::string> calls;
  button->onClick.Add([&] { calls.push_back("a"); });
  button->onClick.Add(
      [&](ui::EventContext& c) { calls.push_back(c.sender == button.get() ? "b" : "?"); });
  button->FireClick();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));

  calls.clear();
  button->onClick.Set([&] { calls.push_back("c"); });
  button->FireClick();
  EXPECT_EQ(calls, std::vector<std::string>{"c"});

  // A handler that replaces the handlers runs to its end; the new one runs
  // from the next click on.
  calls.clear();
  button->onClick.Set([&] {
    calls.push_back("first");
    button->onClick.Set([&] { calls.push_back("second"); });
  });
  button->FireClick();
  button->FireClick();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  bool doubled = false;
  button->onClick.Set([&](ui::EventContext& c) { doubled = c.inputEvent.isDoubleClick; });
  button->FireClick(/*doubleClick=*/true);
  EXPECT_TRUE(doubled);
}

TEST_F(UiElementTest, AHandlerMayDisposeItsOwnView) {
  auto view = std::make_shared<ui::Component>();
  auto button = std::make_shared<ui::Button>();
  view->AddChild(button);
  ui::Root::Instance().AddChild(view);
  // From here the view holds the only owning reference to the button, so the handler gives up its
  // own element's last outside owner while it runs. The click has to keep button and handler alive
  // until the handler returns, or the write to ran would go through freed captures. raw may dangle
  // after FireClick and is not used again.
  button.reset();
  auto* raw = view->GetChild("")->asButton();
  bool ran = false;
  raw->onClick.Set([&] {
    view->Dispose();
    view.reset();
    ran = true;
  });
  raw->FireClick();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ui::Root::Instance().numChildren(), 0);
}

// The test keeps its own references to all three elements, so they can still be asked after the
// disposal: Dispose ends an element's use but does not free it while someone holds it.
TEST_F(UiElementTest, DisposeTakesTheTreeDownAndSilencesIt) {
  auto view = std::make_shared<ui::Component>();
  auto button = std::make_shared<ui::Button>();
  auto text = std::make_shared<ui::TextField>();
  view->AddChild(button);
  view->AddChild(text);
  ui::Root::Instance().AddChild(view);
  int clicks = 0;
  button->onClick.Set([&] { ++clicks; });

  view->Dispose();
  EXPECT_TRUE(view->isDisposed());
  EXPECT_TRUE(button->isDisposed());
  EXPECT_TRUE(text->isDisposed());
  EXPECT_EQ(view->parent(), nullptr);
  EXPECT_EQ(ui::Root::Instance().numChildren(), 0);
  button->FireClick();
  EXPECT_EQ(clicks, 0);
  // Calls on a disposed element stay harmless.
  view->AddChild(std::make_shared<ui::TextField>());
  EXPECT_EQ(view->numChildren(), 0);
  view->Dispose();
}

TEST_F(UiElementTest, ChildOrderAndReparenting) {
  ui::Root& root = ui::Root::Instance();
  auto top = std::make_shared<ui::Component>();
  auto bottom = std::make_shared<ui::Component>();
  top->set_name("top");
  bottom->set_name("bottom");
  root.AddChild(top);
  root.AddChildAt(bottom, 0);
  EXPECT_EQ(root.GetChildAt(0), bottom.get());
  EXPECT_EQ(root.GetChildAt(1), top.get());

  root.AddChild(bottom);  // already a child: moves to the top
  EXPECT_EQ(root.GetChildIndex(bottom.get()), 1);

  auto holder = std::make_shared<ui::Component>();
  holder->AddChild(top);  // leaves the root
  EXPECT_EQ(top->parent(), holder.get());
  EXPECT_EQ(root.numChildren(), 1);
  EXPECT_THROW(root.AddChildAt(std::make_shared<ui::Component>(), 5),
               common::ArgumentOutOfRangeException);
  EXPECT_THROW(root.GetChildAt(3), common::ArgumentOutOfRangeException);

  // Unlike Dispose, removal only detaches: the caller gets the element back, still usable, and may
  // add it elsewhere.
  auto removed = root.RemoveChild(bottom.get());
  EXPECT_EQ(removed, bottom);
  EXPECT_FALSE(bottom->isDisposed());
  EXPECT_EQ(bottom->parent(), nullptr);
}

TEST_F(UiElementTest, SizeRelationFollowsTheRootAndFullScreenMatchesIt) {
  ui::Root& root = ui::Root::Instance();
  auto view = std::make_shared<ui::Component>();
  view->SetSize(10, 10);
  view->MakeFullScreen();
  EXPECT_EQ(view->width(), ui::Root::kDefaultWidth);
  EXPECT_EQ(view->height(), ui::Root::kDefaultHeight);
  view->AddRelation(&root, ui::RelationType::Size);
  root.SetSize(720, 1280);
  EXPECT_EQ(view->width(), 720);
  EXPECT_EQ(view->height(), 1280);

  view->Dispose();  // a disposed follower no longer follows
  root.SetSize(100, 100);
  EXPECT_EQ(view->width(), 720);

  // Elements that follow each other resize once and stop.
  auto a = std::make_shared<ui::Component>();
  auto b = std::make_shared<ui::Component>();
  a->AddRelation(b.get(), ui::RelationType::Size);
  b->AddRelation(a.get(), ui::RelationType::Size);
  // b takes 10 by 20 from a, and its own change comes back to a, which already has that size. The
  // exchange has to end there, or SetSize would never return.
  a->SetSize(10, 20);
  EXPECT_EQ(b->width(), 10);
  EXPECT_EQ(b->height(), 20);
  EXPECT_EQ(a->width(), 10);
}

TEST_F(UiElementTest, ControllerSelectsPagesAndReportsChanges) {
  ui::Controller state("state", {"progress", "message"});
  int changes = 0;
  state.onChanged.Add([&] { ++changes; });
  state.set_selectedIndex(0);  // unchanged
  EXPECT_EQ(changes, 0);
  state.set_selectedIndex(1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(state.previousIndex(), 0);
  EXPECT_EQ(state.pageName(1), "message");
  // Two pages leave 0 and 1 as valid indexes. A rejected index changes nothing, so page 1 stays
  // selected.
  EXPECT_THROW(state.set_selectedIndex(2), common::ArgumentOutOfRangeException);
  EXPECT_THROW(state.set_selectedIndex(-1), common::ArgumentOutOfRangeException);
  EXPECT_EQ(state.selectedIndex(), 1);
  EXPECT_THROW(ui::Controller("empty", {}), common::ArgumentException);
}

TEST_F(UiElementTest, SliderKeepsItsValueInRange) {
  ui::Slider slider;
  std::vector<double> seen;
  slider.onChanged.Add([&] { seen.push_back(slider.value()); });
  slider.set_value(33.3);
  slider.set_value(250);
  slider.set_value(-4);
  slider.set_value(0);  // unchanged after clamping to 0
  // 250 is cut to 100 and -4 to 0 before the comparison with the old value, so four sets give
  // three reports and the last 0 gives none.
  EXPECT_EQ(seen, (std::vector<double>{33.3, 100, 0}));
  slider.set_value(80);
  slider.SetRange(0, 50);
  EXPECT_EQ(slider.value(), 50);
  EXPECT_THROW(slider.SetRange(5, 1), common::ArgumentException);
}

TEST_F(UiElementTest, TextChangesAreReportedOnce) {
  ui::TextField text;
  int changes = 0;
  text.onChanged.Add([&] { ++changes; });
  text.set_text("更新");
  text.set_text("更新");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(text.text(), "更新");
}

TEST_F(UiElementTest, FontCacheAsksTheLoaderOnceUntilCleared) {
  int loads = 0;
  ui::FontCache::SetFontLoader([&](const std::string& name) -> std::shared_ptr<const ui::Font> {
    ++loads;
    if (name != "Song") return nullptr;
    return std::make_shared<ui::Font>(ui::Font{name, {1, 2, 3}});
  });
  auto font = ui::FontCache::GetFont("Song");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(ui::FontCache::GetFont("Song"), font);
  EXPECT_EQ(loads, 1);
  // The loader is asked for Hei and returns null, which raises loads to 2 but leaves the cache at
  // one entry. Clear then forgets Song, so the last request makes the third load.
  EXPECT_EQ(ui::FontCache::GetFont("Hei"), nullptr);
  EXPECT_EQ(ui::FontCache::size(), 1u);
  ui::FontCache::Clear();
  EXPECT_EQ(ui::FontCache::size(), 0u);
  EXPECT_EQ(font->data.size(), 3u);  // a held font stays valid
  ui::FontCache::GetFont("Song");
  EXPECT_EQ(loads, 3);
}

}  // namespace

// Every change to what the screen shows moves the counter; setting what is
// already there does not, so an idle screen stays unchanged.
TEST_F(UiElementTest, ChangesThatShowMoveTheCounterAndNoOpsDoNot) {
  auto com = std::make_shared<ui::Component>();
  auto text = std::make_shared<ui::TextField>();
  auto button = std::make_shared<ui::Button>();
  auto slider = std::make_shared<ui::Slider>();
  auto graph = std::make_shared<ui::Graph>();
  auto controller = std::make_shared<ui::Controller>("c", std::vector<std::string>{"a", "b"});
  com->AddController(controller);
  com->AddChild(text);
  com->AddChild(button);
  com->AddChild(slider);
  com->AddChild(graph);
  // These starting values differ from the first ones set below, so that the first text and value
  // rows are real changes.
  text->set_text("x");
  slider->set_value(10);

  struct Case {
    const char* what;
    std::function<void()> change;
    bool moves;
  };
  // The rows run in order on the same elements, and each "same" row repeats the row before it, so
  // moving one changes what it tests. The last rows depend on each other too: the graph is
  // removed, added back and then disposed while it is in the tree again.
  const Case cases[] = {
      {"text", [&] { text->set_text("y"); }, true},
      {"same text", [&] { text->set_text("y"); }, false},
      {"title", [&] { button->set_title("OK"); }, true},
      {"same title", [&] { button->set_title("OK"); }, false},
      {"pressed", [&] { button->set_pressed(true); }, true},
      {"still pressed", [&] { button->set_pressed(true); }, false},
      {"value", [&] { slider->set_value(20); }, true},
      {"same value", [&] { slider->set_value(20); }, false},
      {"range", [&] { slider->SetRange(0, 50); }, true},
      {"page", [&] { controller->set_selectedIndex(1); }, true},
      {"same page", [&] { controller->set_selectedIndex(1); }, false},
      {"visible", [&] { text->set_visible(false); }, true},
      {"same visible", [&] { text->set_visible(false); }, false},
      {"position", [&] { text->SetXY(5, 6); }, true},
      {"same position", [&] { text->SetXY(5, 6); }, false},
      {"size", [&] { text->SetSize(50, 60); }, true},
      {"same size", [&] { text->SetSize(50, 60); }, false},
      {"order", [&] { com->SetChildIndex(text.get(), 3); }, true},
      {"style", [&] { text->set_style({}); }, true},
      {"texture", [&] { graph->SetTexture(std::make_shared<engine::Texture>(1, 1)); }, true},
      {"page condition", [&] { button->SetPageCondition(controller, {0}); }, true},
      {"removal", [&] { com->RemoveChild(graph.get()); }, true},
      {"addition", [&] { com->AddChild(graph); }, true},
      {"dispose", [&] { graph->Dispose(); }, true},
  };
  for (const Case& c : cases) {
    std::uint64_t before = ui::ChangeCounter::value();
    c.change();
    EXPECT_EQ(ui::ChangeCounter::value() != before, c.moves) << c.what;
  }
}

TEST_F(UiElementTest, ListLaysItsItemsOutInRowsAndScrolls) {
  auto list = std::make_shared<ui::List>();
  list->SetSize(300, 100);
  std::vector<std::shared_ptr<ui::Element>> items;
  for (int i = 0; i < 5; ++i) {
    auto item = std::make_shared<ui::Component>();
    // Item 1 is taller than the rest, so a layout that assumed equal heights would be caught: one
    // below the other, the tops are 0, 40, 90, 130 and 170, with 210 in all.
    item->SetSize(100, i == 1 ? 50 : 40);
    list->AddChild(item);
    items.push_back(item);
  }
  auto ys = [&] {
    std::vector<float> out;
    for (const auto& item : items) out.push_back(item->y());
    return out;
  };
  EXPECT_EQ(ys(), (std::vector<float>{0, 40, 90, 130, 170}));
  EXPECT_EQ(list->contentHeight(), 210);
  for (const auto& item : items) EXPECT_EQ(item->x(), 0);

  list->SetScrollOffset(30);
  EXPECT_EQ(ys(), (std::vector<float>{-30, 10, 60, 100, 140}));
  // The content is 210 high and the list 100, so 210 - 100 = 110 is the largest offset.
  list->SetScrollOffset(1000);  // no further than the last item's end
  EXPECT_EQ(list->scrollOffset(), 110);
  list->SetScrollOffset(-5);
  EXPECT_EQ(list->scrollOffset(), 0);

  // The rows become items 0 and 1 (50 high), 2 and 3 (40), and 4 alone (40), so they start at 0,
  // 50 and 90 and end at 130.
  list->set_columns(2);  // cells of 150, rows as high as their highest item
  EXPECT_EQ(ys(), (std::vector<float>{0, 0, 50, 50, 90}));
  EXPECT_EQ(items[1]->x(), 150);
  EXPECT_EQ(items[4]->x(), 0);
  EXPECT_EQ(list->contentHeight(), 130);

  // Item 1 takes the first cell and item 2 the second, at x 150. The removed element stays alive
  // through items, but the list no longer places it.
  list->RemoveChild(items[0].get());  // the others move up a place
  EXPECT_EQ(items[1]->x(), 0);
  EXPECT_EQ(items[2]->x(), 150);
}
