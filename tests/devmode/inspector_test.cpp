// The inspector's tree text on a small tree built in code: depth by
// indent, screen bounds through the parents, visibility, the pointed
// element marked, and the lines that do not fit counted.
#include "devmode/inspector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/ui_tree.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/text_field.h"

namespace roomshell {
namespace {

template <class T>
T* Add(ui::Component& parent, const std::string& name, float x, float y, float w, float h) {
  return engine_test::AddElement<T>(parent, name, x, y, w, h);
}

TEST(DevInspectorTest, TheTreeTextNamesEachElementWithItsTypeBoundsAndVisibility) {
  ui::Component root;
  root.SetSize(1280, 720);
  auto* panel = Add<ui::Component>(root, "panel", 100, 50, 400, 300);
  auto* ok = Add<ui::Button>(*panel, "btn_ok", 10, 20, 80, 40);
  Add<ui::TextField>(*panel, "", 0, 100, 200, 30)->set_visible(false);
  Add<ui::TextField>(root, "tex_status", 0, 680, 1280, 40);
  EXPECT_EQ(DevInspector::TreeText(root, ok, 10),
            "  panel  Component  100,50 400x300  shown\n"
            ">   btn_ok  Button  110,70 80x40  shown\n"
            "    (unnamed)  TextField  100,150 200x30  hidden\n"
            "  tex_status  TextField  0,680 1280x40  shown\n");
  EXPECT_EQ(DevInspector::TreeText(root, nullptr, 2),
            "  panel  Component  100,50 400x300  shown\n"
            "    btn_ok  Button  110,70 80x40  shown\n"
            "  ... 2 more\n");
  EXPECT_EQ(DevInspector::TreeText(ui::Component(), nullptr, 5), "(ui.Root is empty)\n");
}

}  // namespace
}  // namespace roomshell
