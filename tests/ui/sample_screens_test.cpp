// The sample game's screens as its scripts use them, read from the game's
// own UI package files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/atomic_file.h"
#include "ui/component.h"
#include "ui/list.h"
#include "ui/package.h"
#include "ui/toolkit.h"

namespace {

const std::filesystem::path kUi =
    std::filesystem::path(SAMPLE_GAME_DIR) / "modules/embed/assets/ui";

class SampleScreensTest : public ::testing::Test {
 protected:
  void TearDown() override { ui::Toolkit::Reset(); }
};

// The room scrolls its chat list to the newest line after every line. The
// list then shows whole lines only, however many there are: none cut at the
// top, the newest wholly in view.
TEST_F(SampleScreensTest, TheChatListScrolledToTheNewestLineShowsWholeLines) {
  ui::Package::AddPackage("base/embed/ui/Room", common::ReadFile(kUi / "Room_fui.bytes"));
  auto room =
      std::dynamic_pointer_cast<ui::Component>(ui::Package::CreateObjectFromURL("ui://Room/Main"));
  ASSERT_TRUE(room);
  ui::List* chat = room->GetChild("list_chat")->asList();
  ASSERT_NE(chat, nullptr);
  for (int lines = 1; lines <= 12; ++lines) {
    SCOPED_TRACE(lines);
    ASSERT_NE(chat->AddItemFromPool(), nullptr);
    chat->SetScrollOffset(chat->contentHeight());
    for (const auto& item : chat->children()) {
      const float top = item->y();
      const float bottom = top + item->height();
      const bool hidden = bottom <= 0 || top >= chat->height();
      const bool whole = top >= 0 && bottom <= chat->height();
      EXPECT_TRUE(hidden || whole) << "a line from " << top << " to " << bottom << " in a list "
                                   << chat->height() << " high";
    }
    const auto& newest = chat->children().back();
    EXPECT_GE(newest->y(), 0);
    EXPECT_LE(newest->y() + newest->height(), chat->height());
  }
}

}  // namespace
