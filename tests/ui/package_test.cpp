/*
 * Puts ui::Package through its public calls: JSON descriptions go in as text, or by path through
 * the resource loader and the built-ins, and the tests check the object trees, styles, textures,
 * exceptions and hook calls that come out. The package list, the loaders and the unload hook are
 * set by static calls and so outlive a test body. Within a test the order matters: a loader or
 * hook is installed before the package that should meet it.
 */
#include "ui/package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/texture.h"
#include "ui/builtin_resources.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/graph.h"
#include "ui/list.h"
#include "ui/root.h"
#include "ui/slider.h"
#include "ui/text_field.h"
#include "ui/toolkit.h"

namespace {

// A screen with a message page, as the start-up package has it.
constexpr const char* kScreen = R"({
  "name": "Screen",
  "components": [
    {"name": "Item", "children": [{"name": "n0", "type": "text", "text": "-"}]},
    {"name": "Main", "width": 640, "height": 480,
     "controllers": [{"name": "state", "pages": ["busy", "message"]}],
     "children": [
       {"name": "bar", "type": "slider", "min": 0, "max": 100, "value": 5,
        "showOn": {"controller": "state", "pages": [0]}},
       {"name": "tip", "type": "text", "showOn": {"controller": "state", "pages": [1]}},
       {"name": "ok", "type": "button", "title": "OK",
        "showOn": {"controller": "state", "pages": [1]}},
       {"name": "list", "type": "list", "defaultItem": "ui://Screen/Item"},
       {"name": "card", "src": "Item", "x": 3}
     ]}
  ]
})";

// Several tests add a package named Screen, and a second one of that name is refused, so a package
// left over from one test would break the next. gtest runs TearDown even after a failed ASSERT, so
// the reset takes place then too.
class UiPackageTest : public ::testing::Test {
 protected:
  void TearDown() override { ui::Toolkit::Reset(); }
};

// AddPackage appends _fui.bytes to the path, and the loader and the built-ins are both asked under
// that name. The two sources hold different package names here, Loaded and Screen, so name() tells
// which one answered.
TEST_F(UiPackageTest, ResourceLoaderIsAskedFirstThenBuiltIns) {
  ui::BuiltinResources::Register("test/loader/Screen_fui.bytes", kScreen);
  std::vector<std::string> asked;
  std::string answer = std::string(kScreen);
  size_t pos = answer.find("\"Screen\"");
  answer.replace(pos, 8, "\"Loaded\"");
  ui::Package::SetResourceLoader([&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    if (name == "test/loader/Screen_fui.bytes") return answer;
    return std::nullopt;
  });

  ui::Package* first = ui::Package::AddPackage("test/loader/Screen");
  EXPECT_EQ(first->name(), "Loaded");  // the loader's copy wins over the built-in
  // A path that is already loaded gives back the same package without another read, so the
  // loader's record holds one entry and not two.
  EXPECT_EQ(ui::Package::AddPackage("test/loader/Screen"), first);
  EXPECT_EQ(asked, std::vector<std::string>{"test/loader/Screen_fui.bytes"});

  // The packages have to go first: with the path still loaded, AddPackage would return the old one
  // and not consult the new loader.
  ui::Package::RemoveAllPackages();
  ui::Package::SetResourceLoader([&](const std::string&) { return std::nullopt; });
  EXPECT_EQ(ui::Package::AddPackage("test/loader/Screen")->name(), "Screen");

  EXPECT_THROW(ui::Package::AddPackage("test/loader/Missing"), common::FileNotFoundException);
}

TEST_F(UiPackageTest, MalformedDescriptionsAreRefusedAndAddNothing) {
  // Runs from text that is no JSON object down to faults inside a child. In the last case
  // controller c has the single page "a", so 0 is its one valid index and showOn asks for 1.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"components": []})",
      R"({"name": "a/b", "components": []})",
      R"({"name": "P", "components": {}})",
      R"({"name": "P", "components": [{"name": "C", "type": "text"}]})",
      R"({"name": "P", "components": [{"name": "C", "type": "window"}]})",
      R"({"name": "P", "components": [{"name": "C"}, {"name": "C"}]})",
      R"({"name": "P", "components": [{"name": "C", "width": -1}]})",
      R"({"name": "P", "components": [{"name": "C", "width": "wide"}]})",
      R"({"name": "P", "components": [{"name": "C", "controllers": [{"name": "c", "pages": []}]}]})",
      R"({"name": "P", "components": [{"name": "C", "controllers": [{"name": "c", "pages": [1]}]}]})",
      R"({"name": "P", "components": [{"name": "C", "children": [{"type": "text"}]}]})",
      R"({"name": "P", "components": [{"name": "C", "children": [{"name": "s", "type": "slider", "min": 5, "max": 1}]}]})",
      R"({"name": "P", "components": [{"name": "C", "children": [{"name": "x", "src": "Nope"}]}]})",
      R"({"name": "P", "components": [{"name": "C", "children": [{"name": "x", "src": "ui://"}]}]})",
      R"({"name": "P", "components": [{"name": "C", "children": [{"name": "t", "type": "text", "showOn": {"controller": "none", "pages": [0]}}]}]})",
      R"({"name": "P", "components": [{"name": "C", "controllers": [{"name": "c", "pages": ["a"]}], "children": [{"name": "t", "type": "text", "showOn": {"controller": "c", "pages": [1]}}]}]})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(ui::Package::AddPackage("test/bad", text), common::InvalidDataException) << text;
    EXPECT_TRUE(ui::Package::PackageNames().empty()) << text;
  }
}

// The paths differ, so this is not the repeated load that returns the existing package; the clash
// is in the name inside the description.
TEST_F(UiPackageTest, TwoPackagesMayNotShareAName) {
  ui::Package::AddPackage("test/one", kScreen);
  EXPECT_THROW(ui::Package::AddPackage("test/two", kScreen), common::InvalidDataException);
  EXPECT_EQ(ui::Package::PackageNames(), std::vector<std::string>{"Screen"});
}

// Package A refers to B before B is added and both adds succeed, so references into another
// package are not resolved at load time. The loop A/C to B/C to A/C comes to light when the tree
// is built, and creation has to throw there instead of recursing without end.
TEST_F(UiPackageTest, CyclicReferencesAcrossPackagesFailOnCreation) {
  ui::Package::AddPackage("test/a", R"({"name": "A", "components": [
      {"name": "C", "children": [{"name": "b", "src": "ui://B/C"}]}]})");
  ui::Package::AddPackage("test/b", R"({"name": "B", "components": [
      {"name": "C", "children": [{"name": "a", "src": "ui://A/C"}]}]})");
  EXPECT_THROW(ui::Package::CreateObjectFromURL("ui://A/C"), common::InvalidDataException);
}

TEST_F(UiPackageTest, CreatesTheDescribedTree) {
  ui::Package::AddPackage("test/screen", kScreen);
  auto view = ui::Package::CreateObjectFromURL("ui://Screen/Main");
  ASSERT_NE(view, nullptr);
  ui::Component* com = view->asCom();
  ASSERT_NE(com, nullptr);
  EXPECT_EQ(view->resourceURL(), "ui://Screen/Main");
  EXPECT_EQ(view->width(), 640);

  ui::Controller* state = com->GetController("state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->pageCount(), 2);
  ui::Slider* bar = com->GetChild("bar")->asSlider();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 5);
  EXPECT_EQ(com->GetChild("ok")->asButton()->title(), "OK");
  EXPECT_EQ(com->GetChild("card")->x(), 3);
  EXPECT_EQ(com->GetChild("card")->asCom()->GetChild("n0")->asTextField()->text(), "-");

  // Page-bound children follow the controller.
  EXPECT_TRUE(bar->IsShown());
  EXPECT_FALSE(com->GetChild("tip")->IsShown());
  state->set_selectedIndex(1);
  EXPECT_FALSE(bar->IsShown());
  EXPECT_TRUE(com->GetChild("tip")->IsShown());

  // Each creation is a separate copy.
  auto other = ui::Package::CreateObject("Screen", "Main");
  // The first view was switched to page 1 above; a fresh instance still starts at 0, so the
  // selected page belongs to the instance and not to the package.
  EXPECT_EQ(other->asCom()->GetController("state")->selectedIndex(), 0);
}

// An address that leads nowhere gives null and no exception, unlike a malformed description.
TEST_F(UiPackageTest, UnknownUrlsGiveNothing) {
  ui::Package::AddPackage("test/screen", kScreen);
  for (const char* url : {"", "ui://", "ui://Screen", "ui://Screen/", "ui:///Main",
                          "ui://Other/Main", "ui://Screen/Other", "http://Screen/Main"}) {
    EXPECT_EQ(ui::Package::CreateObjectFromURL(url), nullptr) << url;
  }
}

TEST_F(UiPackageTest, RemovalUnloadsByTheGivenNameAndLeavesObjectsUsable) {
  std::vector<std::string> unloaded;
  ui::Package::SetUnloadHook([&](const std::string& name) { unloaded.push_back(name); });
  ui::Package::AddPackage("test/screen", kScreen);
  auto view = ui::Package::CreateObjectFromURL("ui://Screen/Main");

  ui::Package::RemovePackage("Screen");
  ui::Package::RemovePackage("Screen");  // already gone: nothing
  // RemovePackage hands the hook the name it was called with plus _fui.bytes, so Screen appears
  // here and not the load path test/screen. The single entry shows that the second removal did not
  // fire the hook.
  EXPECT_EQ(unloaded, std::vector<std::string>{"Screen_fui.bytes"});
  EXPECT_EQ(ui::Package::CreateObjectFromURL("ui://Screen/Main"), nullptr);
  view->asCom()->GetController("state")->set_selectedIndex(1);
  EXPECT_TRUE(view->asCom()->GetChild("tip")->IsShown());

  unloaded.clear();
  ui::Package::AddPackage("test/screen", kScreen);
  ui::Package::AddPackage("test/other", R"({"name": "Other", "components": []})");
  ui::Package::RemoveAllPackages();
  // RemoveAllPackages gets no name from the caller, so the hook sees the load paths, in the order
  // the packages were added.
  EXPECT_EQ(unloaded, (std::vector<std::string>{"test/screen_fui.bytes", "test/other_fui.bytes"}));
  EXPECT_TRUE(ui::Package::PackageNames().empty());
}

TEST_F(UiPackageTest, ListItemsComeBackFromThePool) {
  ui::Package::AddPackage("test/screen", kScreen);
  auto view = ui::Package::CreateObjectFromURL("ui://Screen/Main");
  ui::List* list = view->asCom()->GetChild("list")->asList();
  ASSERT_NE(list, nullptr);

  ui::Element* a = list->AddItemFromPool();
  ui::Element* b = list->AddItemFromPool();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->asCom()->GetChild("n0")->asTextField()->text(), "-");
  EXPECT_EQ(list->numChildren(), 2);

  list->RemoveChildrenToPool();
  EXPECT_EQ(list->numChildren(), 0);
  EXPECT_EQ(list->poolSize(), 2u);
  EXPECT_FALSE(a->isDisposed());

  // Pooled items are handed out again, even once the package is gone.
  ui::Package::RemoveAllPackages();
  // With the package removed no new item can be built, so these two must be the pooled ones. The
  // check accepts either order and leaves the pool free in which it hands out first.
  ui::Element* again1 = list->AddItemFromPool();
  ui::Element* again2 = list->AddItemFromPool();
  EXPECT_TRUE((again1 == a && again2 == b) || (again1 == b && again2 == a));
  EXPECT_EQ(list->AddItemFromPool(), nullptr);  // pool empty, package removed

  // Something that did not come from a package cannot be pooled.
  auto loose = std::make_shared<ui::TextField>();
  list->AddChild(loose);
  list->RemoveChildToPool(loose.get());
  EXPECT_TRUE(loose->isDisposed());
  EXPECT_EQ(list->poolSize(), 0u);

  list->RemoveChildrenToPool();
  // The test holds its own reference: without it the element could be freed along with the view,
  // and isDisposed() would then read a dead object.
  std::shared_ptr<ui::Element> pooled = a->shared_from_this();
  view->Dispose();
  EXPECT_TRUE(pooled->isDisposed());  // disposing the list disposes its pool
}

}  // namespace

// A style property's fault names the package, the component (and child) and
// the property, and adds nothing.
TEST_F(UiPackageTest, BadStylePropertiesAreRefusedNamingWhereAndWhich) {
  struct Case {
    const char* property;
    const char* json;  // the property as it stands in the child
  };
  // Colors fail on a missing #, a digit that is not hex, or a wrong digit count (5, 7 or 10 here).
  // Numbers fail on type or range: fontSize refuses 0 and 10000, columns refuses 0 and the
  // fraction 1.5.
  const Case cases[] = {
      {"color", R"("color": "red")"},
      {"color", R"("color": "#12345")"},
      {"color", R"("color": "#GG0000")"},
      {"color", R"("color": "#1234567")"},
      {"background", R"("background": 255)"},
      {"background", R"("background": "#ffffff00ff")"},
      {"fontSize", R"("fontSize": 0)"},
      {"fontSize", R"("fontSize": -3)"},
      {"fontSize", R"("fontSize": 10000)"},
      {"fontSize", R"("fontSize": "big")"},
      {"radius", R"("radius": -1)"},
      {"align", R"("align": "middle")"},
      {"align", R"("align": 1)"},
      {"image", R"("image": "")"},
      {"image", R"("image": 7)"},
      {"columns", R"("columns": 0)"},
      {"columns", R"("columns": 1.5)"},
  };
  for (const Case& c : cases) {
    // The literal stops inside the label child, after its type, so the bad property becomes the
    // child's last one. The tail then closes child, children, component, components and package.
    std::string description = std::string(R"({"name": "Styled", "components": [{"name": "Main",
        "children": [{"name": "label", "type": "text", )") +
                              c.json + "}]}]}";
    try {
      ui::Package::AddPackage("test/style/Styled", description);
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const common::InvalidDataException& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("test/style/Styled"), std::string::npos) << what;
      EXPECT_NE(what.find("component Main, child label"), std::string::npos) << what;
      EXPECT_NE(what.find(std::string("'") + c.property + "'"), std::string::npos) << what;
    }
    EXPECT_EQ(ui::Package::GetByName("Styled"), nullptr) << c.json;
  }
}

TEST_F(UiPackageTest, StylesApplyAndAChildOverridesWhatItCopies) {
  // Card supplies background, radius and color; the child that copies it sets color, fontSize and
  // align. Color is the one property both set, so it shows which side wins.
  ui::Package::AddPackage("test/style/Styled", R"({
    "name": "Styled",
    "components": [
      {"name": "Card", "background": "#102030", "radius": 6, "color": "#FFFFFF80",
       "shadow": "unknown properties are ignored"},
      {"name": "Main", "children": [
        {"name": "plain", "type": "text"},
        {"name": "card", "src": "Card", "color": "#000000", "fontSize": 30, "align": "right"},
        {"name": "list", "type": "list", "columns": 3}
      ]}
    ]})");
  auto main = ui::Package::CreateObjectFromURL("ui://Styled/Main");
  ui::Component* com = main->asCom();

  const ui::Style& plain = com->GetChild("plain")->style();
  EXPECT_FALSE(plain.color || plain.background || plain.fontSize || plain.align || plain.radius);

  const ui::Style& card = com->GetChild("card")->style();
  ASSERT_TRUE(card.background && card.color && card.fontSize && card.align && card.radius);
  // Hex 10, 20 and 30 are 16, 32 and 48, each divided by 255. Six digits carry no alpha, which
  // then is 1.
  EXPECT_EQ(*card.background, (engine::Color{16 / 255.0f, 32 / 255.0f, 48 / 255.0f, 1}));
  EXPECT_EQ(*card.color, (engine::Color{0, 0, 0, 1}));  // the child's own wins
  EXPECT_EQ(*card.fontSize, 30);
  EXPECT_EQ(*card.align, ui::TextAlign::Right);
  EXPECT_EQ(*card.radius, 6);
  EXPECT_EQ(com->GetChild("list")->asList()->columns(), 3);
  EXPECT_EQ(*ui::Style::ParseColor("#FFFFFF80"), (engine::Color{1, 1, 1, 128 / 255.0f}));
}

TEST_F(UiPackageTest, ImagesComeFromTheImageLoaderElseBuiltIns) {
  engine::Texture red(1, 1, engine::PixelFormat::RGB24);
  red.SetPixel(0, 0, {1, 0, 0, 1});
  common::Bytes png = red.EncodeToPNG();
  // PNG data contains zero bytes, so the view gets an explicit size; read as a C string it would
  // end at the first zero.
  ui::BuiltinResources::Register(
      "test/style/red.png",
      std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  auto loaded = std::make_shared<engine::Texture>(3, 2);
  std::vector<std::string> asked;
  ui::Package::SetImageLoader(
      [&](const std::string& path) -> std::shared_ptr<const engine::Texture> {
        asked.push_back(path);
        return path == "test/style/loaded.png" ? loaded : nullptr;
      });
  ui::Package::AddPackage("test/style/Pictures", R"({
    "name": "Pictures",
    "components": [{"name": "Main", "image": "test/style/red.png", "children": [
      {"name": "table", "type": "graph", "image": "test/style/loaded.png"},
      {"name": "none", "type": "graph", "image": "test/style/missing.png"}
    ]}]})");
  auto main = ui::Package::CreateObjectFromURL("ui://Pictures/Main");
  ui::Component* com = main->asCom();

  ASSERT_NE(com->style().image, nullptr);  // the built-in, decoded
  EXPECT_EQ(com->style().image->GetPixel(0, 0), (engine::Color{1, 0, 0, 1}));
  EXPECT_EQ(com->GetChild("table")->asGraph()->texture(), loaded);
  // Neither source has this image, and that is no error: the texture stays null while the style
  // keeps the path.
  EXPECT_EQ(com->GetChild("none")->asGraph()->texture(), nullptr);
  EXPECT_EQ(com->GetChild("none")->style().imagePath, "test/style/missing.png");
  // The loader is asked even for red.png, which only the built-ins hold, and the component's own
  // image comes before those of its children.
  EXPECT_EQ(asked, (std::vector<std::string>{"test/style/red.png", "test/style/loaded.png",
                                             "test/style/missing.png"}));
}
