/*
 * Loads the start-up view and the debug console view from the UI packages registered in the
 * program, and checks the names, widget types and pages that code looks up in them. The fixture
 * registers the packages and then sets a resource loader that finds nothing, so a view can come
 * only from a built-in copy. Each test adds a package before it creates an object from its URL.
 */
#include "app/builtin_ui_packages.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/list.h"
#include "ui/package.h"
#include "ui/slider.h"
#include "ui/text_field.h"
#include "ui/toolkit.h"

namespace roomshell {

namespace {

class BuiltinUiPackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterBuiltinUiPackages();
    // The resource manager has nothing yet: the built-in copies answer.
    ui::Package::SetResourceLoader([](const std::string&) { return std::nullopt; });
  }
  void TearDown() override { ui::Toolkit::Reset(); }

  // Passes a null element on as null, so a view that could not be created fails at the test's
  // ASSERT and not in a call on a null pointer.
  static ui::Component* Com(const std::shared_ptr<ui::Element>& e) {
    return e ? e->asCom() : nullptr;
  }
};

TEST_F(BuiltinUiPackagesTest, VersionViewHasWhatTheStartUpUses) {
  ASSERT_NE(ui::Package::AddPackage("base/embed/ui/Hotupdate"), nullptr);
  auto view = ui::Package::CreateObjectFromURL("ui://Hotupdate/Version");
  ui::Component* com = Com(view);
  ASSERT_NE(com, nullptr);
  ui::Controller* state = com->GetController("state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->pageCount(), 2);
  ASSERT_NE(com->GetChild("tex_tip"), nullptr);
  EXPECT_NE(com->GetChild("tex_tip")->asTextField(), nullptr);
  EXPECT_NE(com->GetChild("tex_info")->asTextField(), nullptr);
  EXPECT_NE(com->GetChild("btn_ok")->asButton(), nullptr);
  ui::Slider* bar = com->GetChild("pb_progress")->asSlider();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->min(), 0);
  EXPECT_EQ(bar->max(), 100);
  // The message box shows on page 1 only, the progress on page 0 only.
  EXPECT_FALSE(com->GetChild("btn_ok")->IsShown());
  EXPECT_TRUE(bar->IsShown());
  // The same view is switched in place and no frame runs in between, so visibility has to follow
  // the controller at once.
  state->set_selectedIndex(1);
  EXPECT_TRUE(com->GetChild("btn_ok")->IsShown());
  EXPECT_TRUE(com->GetChild("tex_tip")->IsShown());
  EXPECT_FALSE(bar->IsShown());
}

TEST_F(BuiltinUiPackagesTest, DebugLogHasWhatTheConsoleUses) {
  ASSERT_NE(ui::Package::AddPackage("base/embed/ui/DebugLog"), nullptr);
  auto view = ui::Package::CreateObjectFromURL("ui://DebugLog/Main");
  ui::Component* com = Com(view);
  ASSERT_NE(com, nullptr);
  EXPECT_NE(com->GetChild("btn_clear")->asButton(), nullptr);
  EXPECT_NE(com->GetChild("btn_open")->asButton(), nullptr);
  ui::Controller* log = com->GetController("log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->pageCount(), 2);
  ui::List* list = com->GetChild("list")->asList();
  ASSERT_NE(list, nullptr);
  // No item name is given, so the list has to make a row from its own settings; this also covers
  // the row component and its text field.
  ui::Element* item = list->AddItemFromPool();
  ASSERT_NE(item, nullptr);
  ASSERT_NE(item->asCom(), nullptr);
  EXPECT_NE(item->asCom()->GetChild("n0")->asTextField(), nullptr);
}

}  // namespace

}  // namespace roomshell
