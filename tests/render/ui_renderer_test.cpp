/*
 * Draws small UI trees into the screen's framebuffer and checks the outcome by reading pixels
 * back. A typical test hangs elements under the shared ui::Root with Add, calls RenderIfChanged,
 * then inspects the picture through At, Near, the counting helpers or InkIn. Screen, Root and
 * Toolkit are reached through static calls and outlive a single test, so the fixtures reset them
 * afterwards, and tests that rebuild the tree in a loop clear it between cases. The last test
 * steps a whole engine instead and uses the framebuffer version to tell in which frames something
 * was drawn.
 */
#include "render/ui_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "engine/game_object.h"
#include "engine/screen.h"
#include "engine/task.h"
#include "engine/texture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/texture_decoders.h"
#include "ui/button.h"
#include "ui/graph.h"
#include "ui/list.h"
#include "ui/package.h"
#include "ui/root.h"
#include "ui/slider.h"
#include "ui/text_field.h"
#include "ui/toolkit.h"

namespace {

using engine::Color;

constexpr Color kRed = {1, 0, 0, 1};
constexpr Color kGreen = {0, 1, 0, 1};
constexpr Color kBlue = {0, 0, 1, 1};
constexpr Color kWhite = {1, 1, 1, 1};

// The screen as the UI sees it: (x, y) from the top-left corner.
Color At(int x, int y) {
  // Framebuffer rows count upwards while the tests count downwards, so the row is mirrored: on a
  // 200-pixel-high screen y = 0 reads row 199 and y = 199 reads row 0.
  return engine::Screen::framebuffer().GetPixel(x, engine::Screen::height() - 1 - y);
}

// Alpha is left out of the comparison. The tolerance is per channel and absolute, so small
// rounding differences pass while the test colours, which differ by a full 1 in some channel, stay
// apart.
bool Near(const Color& a, const Color& b) {
  auto close = [](float p, float q) { return std::abs(p - q) < 0.02f; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// The range is half open: column `from` is counted, column `to` is not.
int CountInRow(int y, int from, int to, const Color& color) {
  int n = 0;
  for (int x = from; x < to; ++x) n += Near(At(x, y), color) ? 1 : 0;
  return n;
}

int CountOnScreen(const Color& color) {
  int n = 0;
  for (int y = 0; y < engine::Screen::height(); ++y)
    n += CountInRow(y, 0, engine::Screen::width(), color);
  return n;
}

ui::Style Background(Color color) {
  ui::Style style;
  style.background = color;
  return style;
}

// Builds an element, places it relative to the parent's top-left corner and attaches it as the
// last child. Several callers drop the returned pointer and still expect the element to be drawn,
// so they rely on the parent keeping it alive; the pointer is for tests that change the element
// later.
template <class T>
std::shared_ptr<T> Add(ui::Component& parent, float x, float y, float w, float h,
                       ui::Style style = {}) {
  auto e = std::make_shared<T>();
  e->SetXY(x, y);
  e->SetSize(w, h);
  e->set_style(std::move(style));
  parent.AddChild(e);
  return e;
}

// GoogleTest makes a new fixture object for each test, so renderer_ starts without memory of
// earlier frames and the first RenderIfChanged of a test has something to draw. Screen and root
// get the same size, which makes root coordinates equal to screen pixels.
class UiRendererTest : public ::testing::Test {
 protected:
  UiRendererTest() {
    engine::Screen::Configure(kWidth, kHeight, engine::ScreenOrientation::LandscapeLeft);
    ui::Root::Instance().SetSize(kWidth, kHeight);
  }
  // The body of a destructor runs before the members are destroyed, so the toolkit and the screen
  // are reset while renderer_ still exists.
  ~UiRendererTest() override {
    ui::Toolkit::Reset();
    engine::Screen::Reset();
  }

  ui::Root& root() { return ui::Root::Instance(); }

  static constexpr int kWidth = 320;
  static constexpr int kHeight = 200;
  render::UiRenderer renderer_;
};

// What tesseract reads in a picture file, without white space; none when
// the program is missing.
std::optional<std::string> Ocr(const std::filesystem::path& png, const std::string& language) {
  // One thread: OpenMP's spinning threads make several readings at once on
  // a busy machine take a minute each.
  auto r = engine_test::RunCommand("OMP_THREAD_LIMIT=1 tesseract " + engine_test::ShellQuoted(png) +
                                   " stdout -l " + language + " --psm 7 2>/dev/null");
  // A missing language pack also ends here. The caller has already made sure that the program
  // itself runs, so it reads an empty result as missing data for that language.
  if (r.exit_code != 0) return std::nullopt;
  std::string out;
  for (char c : r.output) {
    // The cast matters for the Chinese text: its UTF-8 bytes are above 0x7F and would be negative
    // where char is signed, and isspace is undefined for negative values other than EOF.
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

TEST_F(UiRendererTest, DrawnTitlesAndTextsReadBackByOcr) {
  if (engine_test::RunCommand("tesseract --version >/dev/null 2>&1").exit_code != 0) {
    GTEST_SKIP() << "tesseract is not installed: the drawn text cannot be read back";
  }
  struct Case {
    const char* kind;
    const char* text;
    const char* language;
  };
  const Case cases[] = {
      {"button", "JOIN ROOM", "eng"},
      {"text", "房间对战", "chi_sim"},
      {"text", "Room 1001", "eng"},
  };
  engine_test::TempDir dir;
  for (const Case& c : cases) {
    // Each case starts from a reset toolkit, so the root is given its size again before anything
    // is added to it.
    ui::Toolkit::Reset();
    root().SetSize(kWidth, kHeight);
    // Dark on light, large: the way a reader is sure to see it.
    ui::Style style = Background(kWhite);
    style.color = Color{0.1f, 0.1f, 0.1f, 1};
    style.fontSize = 40;
    style.align = ui::TextAlign::Center;
    if (std::string(c.kind) == "button") {
      Add<ui::Button>(root(), 10, 40, 300, 100, style)->set_title(c.text);
    } else {
      Add<ui::TextField>(root(), 10, 40, 300, 100, style)->set_text(c.text);
    }
    // Fatal on purpose: without a fresh drawing, the reader would be handed the picture of the
    // previous case.
    ASSERT_TRUE(renderer_.RenderIfChanged());
    std::filesystem::path png = dir.path() / "screen.png";
    common::Bytes bytes = engine::Screen::framebuffer().EncodeToPNG();
    common::AtomicReplace(png, std::string(bytes.begin(), bytes.end()));
    std::optional<std::string> read = Ocr(png, c.language);
    // Skipping returns from the whole test, so the cases after this one are not read either.
    if (!read) GTEST_SKIP() << "tesseract has no " << c.language << " data";
    std::string expected;
    // Spaces are dropped here because Ocr drops them from its result: "JOIN ROOM" is compared as
    // "JOINROOM". Removing single bytes cannot damage the Chinese text, as no byte of a multi-byte
    // UTF-8 character equals a space.
    for (const char* p = c.text; *p != 0; ++p) {
      if (*p != ' ') expected += *p;
    }
    EXPECT_EQ(*read, expected) << c.kind << " " << c.text;
  }
}

// The columns and row bands that hold the text's ink inside a box.
struct Ink {
  // The start values lie outside any box, so the first ink pixel replaces both. A `right` that is
  // still -1 after the scan means that no ink was found, and callers test for exactly that.
  int left = 1 << 30, right = -1;
  int bands = 0;  // runs of rows with ink, separated by rows without
};

// Treats each pixel that is not Near the paper colour as ink and reports columns relative to x0.
// Passing the screen's background as paper turns the same scan into a check that an area is
// untouched.
Ink InkIn(int x0, int y0, int w, int h, const Color& paper) {
  Ink ink;
  bool in_band = false;
  for (int y = y0; y < y0 + h; ++y) {
    bool row_has_ink = false;
    for (int x = x0; x < x0 + w; ++x) {
      if (Near(At(x, y), paper)) continue;
      row_has_ink = true;
      ink.left = std::min(ink.left, x - x0);
      ink.right = std::max(ink.right, x - x0);
    }
    // A band is counted only at the step from a blank row to an inked one. Rows blank, ink, ink,
    // blank, ink give 2 bands, which stands for two lines of text as long as the glyphs of a line
    // leave no blank row between their parts.
    if (row_has_ink && !in_band) ++ink.bands;
    in_band = row_has_ink;
  }
  return ink;
}

TEST_F(UiRendererTest, TextIsAlignedAndWrappedInsideItsBox) {
  struct Case {
    const char* text;
    // Left empty, the style carries no alignment and the element's own default decides.
    std::optional<ui::TextAlign> align;
    int box_height;
    int bands;
    const char* where;  // "left", "right" or "centre" of the 300-pixel box
  };
  const Case cases[] = {
      {"Room", std::nullopt, 40, 1, "left"},  // text fields align left by default
      {"Room", ui::TextAlign::Left, 40, 1, "left"},
      {"Room", ui::TextAlign::Center, 40, 1, "centre"},
      {"Room", ui::TextAlign::Right, 40, 1, "right"},
      {"房间 房间 房间 房间 房间 房间 房间", ui::TextAlign::Left, 120, 2, "left"},  // wraps
      // Two lines do not fit: one line, ending in an ellipsis.
      {"房间 房间 房间 房间 房间 房间 房间", ui::TextAlign::Left, 40, 1, "left"},
  };
  for (const Case& c : cases) {
    // The previous case's box would otherwise stay on the screen and add its ink to the
    // measurement.
    root().RemoveChildren(true);
    ui::Style style = Background(kWhite);
    style.color = Color::Black();
    style.fontSize = 24;
    style.align = c.align;
    Add<ui::TextField>(root(), 10, 10, 300, static_cast<float>(c.box_height), style)
        ->set_text(c.text);
    renderer_.RenderIfChanged();
    Ink ink = InkIn(10, 10, 300, c.box_height, kWhite);
    SCOPED_TRACE(std::string(c.text) + " " + c.where);
    // Without ink, `left` is still 1 << 30 and `right` is -1, so the position checks below would
    // compare meaningless numbers.
    ASSERT_GE(ink.right, 0) << "no ink";
    EXPECT_EQ(ink.bands, c.bands);
    const std::string where = c.where;
    const double middle = (ink.left + ink.right) / 2.0;
    // Each of the three checks applies only to its own kind of case; for the others the first half
    // is already true. The box has columns 0 to 299, so left < 5 and right > 294 both allow at
    // most 4 free columns at that edge. Centred ink from 120 to 180, for instance, has its middle
    // at 150 and passes.
    EXPECT_TRUE(where != "left" || ink.left < 5) << ink.left;
    EXPECT_TRUE(where != "right" || ink.right > 294) << ink.right;
    EXPECT_TRUE(where != "centre" || std::abs(middle - 150) < 4) << middle;
    // The box begins at row 10, so rows 0 to 9 must still show plain background across the full
    // width.
    EXPECT_EQ(InkIn(0, 0, kWidth, 10, engine::Screen::kBackground).right, -1)
        << "ink above the box";
  }
}

TEST_F(UiRendererTest, HiddenElementsLeaveNoPixel) {
  // Two pages, "a" at index 0 and "b" at index 1. An element conditioned on {1} is shown only
  // while "b" is selected.
  auto controller = std::make_shared<ui::Controller>("state", std::vector<std::string>{"a", "b"});
  auto parent = Add<ui::Component>(root(), 0, 0, kWidth, kHeight);
  parent->AddController(controller);
  auto hidden = Add<ui::Component>(*parent, 10, 10, 50, 50, Background(kRed));
  hidden->set_visible(false);
  auto off_page = Add<ui::Component>(*parent, 100, 10, 50, 50, Background(kRed));
  off_page->SetPageCondition(controller, {1});
  auto under_hidden = Add<ui::Component>(*parent, 200, 10, 100, 100);
  // Only the parent is hidden. The button below it keeps its own visible state, so its absence
  // shows that hiding reaches down to descendants.
  under_hidden->set_visible(false);
  Add<ui::Button>(*under_hidden, 0, 0, 50, 50, Background(kRed));

  renderer_.RenderIfChanged();
  EXPECT_EQ(CountOnScreen(kRed), 0);
  // Counting the background as well catches pixels of a colour other than red: all 320 * 200 =
  // 64000 must be untouched.
  EXPECT_EQ(CountOnScreen(engine::Screen::kBackground), kWidth * kHeight);

  // The same elements shown do draw.
  hidden->set_visible(true);
  controller->set_selectedIndex(1);
  under_hidden->set_visible(true);
  renderer_.RenderIfChanged();
  // One point inside each box: the first spans columns 10 to 59, the second 100 to 149, and the
  // button 200 to 249.
  EXPECT_TRUE(Near(At(30, 30), kRed));
  EXPECT_TRUE(Near(At(120, 30), kRed));
  EXPECT_TRUE(Near(At(220, 30), kRed));
}

TEST_F(UiRendererTest, SliderFillsItsShareOfTheTrack) {
  struct Case {
    // The filled part is (value - min) / (max - min) of the track: 75 in 50..150 is 25 / 100,
    // hence 50 of 200 pixels. The range 10..10 has no width to divide by and must come out as an
    // empty track.
    double min, max, value;
    int filled;  // pixels of a 200-pixel track
  };
  const Case cases[] = {
      {0, 100, 25, 50}, {50, 150, 75, 50}, {0, 100, 0, 0}, {0, 1, 1, 200}, {10, 10, 10, 0}};
  for (const Case& c : cases) {
    root().RemoveChildren(true);
    ui::Style style = Background(kBlue);
    style.color = kRed;
    style.radius = 0;
    auto slider = Add<ui::Slider>(root(), 60, 100, 200, 20, style);
    slider->SetRange(c.min, c.max);
    slider->set_value(c.value);
    renderer_.RenderIfChanged();
    // Row 110 runs through the middle of the track, which covers rows 100 to 119 and columns 60 to
    // 259. Since the scan spans the whole screen width, paint beyond either end would also be
    // counted.
    int red = CountInRow(110, 0, kWidth, kRed);
    int blue = CountInRow(110, 0, kWidth, kBlue);
    EXPECT_NEAR(red, c.filled, 1) << c.value << " of " << c.min << ".." << c.max;
    EXPECT_NEAR(red + blue, 200, 1);
    // Filled from the left.
    if (c.filled > 0) {
      EXPECT_TRUE(Near(At(61, 110), kRed));
    }
  }
}

TEST_F(UiRendererTest, ChildrenAreClippedToTheirParentAndDrawnInIndexOrder) {
  // The parent covers columns 100 to 199 and rows 50 to 149. The red child starts at (150, 100)
  // and is far larger than the room left, so only 50 by 50 pixels of it may show. The blue one
  // covers (175, 125) to (184, 134), inside that visible part.
  auto parent = Add<ui::Component>(root(), 100, 50, 100, 100);
  Add<ui::Component>(*parent, 50, 50, 200, 200, Background(kRed));
  Add<ui::Component>(*parent, 75, 75, 10, 10, Background(kBlue));  // above its sibling

  renderer_.RenderIfChanged();
  EXPECT_TRUE(Near(At(160, 110), kRed));
  EXPECT_TRUE(Near(At(199, 149), kRed));
  EXPECT_TRUE(Near(At(180, 130), kBlue));
  EXPECT_FALSE(Near(At(200, 110), kRed));  // right of the parent
  EXPECT_FALSE(Near(At(160, 150), kRed));  // below it
  // Blue replaces 10 * 10 red pixels, so the colours are added: 2400 + 100 = 2500, the visible
  // square.
  EXPECT_EQ(CountOnScreen(kRed) + CountOnScreen(kBlue), 50 * 50);
}

TEST_F(UiRendererTest, GraphShowsItsTextureScaledIntoItsBox) {
  // Texture rows go up: row 1 is the picture's top.
  auto texture = std::make_shared<engine::Texture>(2, 2, engine::PixelFormat::RGB24);
  texture->SetPixel(0, 1, kRed);
  texture->SetPixel(1, 1, kGreen);
  texture->SetPixel(0, 0, kBlue);
  texture->SetPixel(1, 0, kWhite);
  texture->Apply();
  auto graph = Add<ui::Graph>(root(), 100, 40, 200, 100);
  graph->SetTexture(texture);

  renderer_.RenderIfChanged();
  // Scaled to 200 by 100, each texture pixel covers 100 by 50 screen pixels. The points are the
  // centres of those areas, well away from the edges where neighbouring colours could blend.
  EXPECT_TRUE(Near(At(150, 65), kRed));
  EXPECT_TRUE(Near(At(250, 65), kGreen));
  EXPECT_TRUE(Near(At(150, 115), kBlue));
  EXPECT_TRUE(Near(At(250, 115), kWhite));
  EXPECT_TRUE(Near(At(50, 65), engine::Screen::kBackground));  // nothing beside the box

  // New pixels of the same texture, applied, are drawn on the next frame.
  texture->SetPixel(0, 1, kBlue);
  // The graph itself is not touched after its first drawing. The applied texture alone has to make
  // the renderer see a change.
  texture->Apply();
  EXPECT_TRUE(renderer_.RenderIfChanged());
  EXPECT_TRUE(Near(At(150, 65), kBlue));
}

TEST_F(UiRendererTest, ListItemsScrollAndStayInsideTheList) {
  auto list = Add<ui::List>(root(), 10, 10, 100, 60);
  // The items are all created at (0, 0); the list stacks them. With 40 rows each, red takes screen
  // rows 10 to 49 and green 50 to 89, of which the list, ending at row 69, leaves 50 to 69.
  for (Color c : {kRed, kGreen, kBlue}) Add<ui::Component>(*list, 0, 0, 100, 40, Background(c));

  renderer_.RenderIfChanged();
  EXPECT_TRUE(Near(At(50, 30), kRed));
  EXPECT_TRUE(Near(At(50, 60), kGreen));
  EXPECT_FALSE(Near(At(50, 75), kGreen));  // cut at the list's bottom

  // Three items are 120 high and the list shows 60, so 60 scrolls to the very end. Everything
  // moves up by 60: red is gone, green keeps rows 10 to 29, and blue fills 30 to 69.
  list->SetScrollOffset(60);
  renderer_.RenderIfChanged();
  EXPECT_TRUE(Near(At(50, 15), kGreen));
  EXPECT_TRUE(Near(At(50, 60), kBlue));
  EXPECT_EQ(CountOnScreen(kRed), 0);
}

TEST_F(UiRendererTest, PressedButtonLooksDifferent) {
  auto button = Add<ui::Button>(root(), 10, 10, 100, 40, Background(kBlue));
  renderer_.RenderIfChanged();
  // Stored as a value before the press, because the next drawing overwrites the pixel it came
  // from.
  Color up = At(15, 30);
  button->set_pressed(true);
  EXPECT_TRUE(renderer_.RenderIfChanged());
  EXPECT_TRUE(Near(up, kBlue));
  EXPECT_LT(At(15, 30).b, up.b - 0.1f);
}

// What scripts or peers may hand over: boxes at impossible places, texts
// that are not UTF-8. Nothing of it stops the screen from being drawn.
TEST_F(UiRendererTest, HostileValuesNeitherCrashNorStopTheDrawing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Add<ui::Component>(root(), nan, 0, 50, 50, Background(kRed));
  Add<ui::Component>(root(), 0, inf, 50, 50, Background(kRed));
  // These numbers are finite, so a check for NaN and infinity alone lets them through, yet they
  // are far beyond the range of int, where a plain conversion is undefined.
  Add<ui::Component>(root(), 1e30f, 1e30f, 1e30f, 1e30f, Background(kRed));
  Add<ui::Component>(root(), 0, 0, inf, 50, Background(kRed));
  ui::Style white = Background(kWhite);
  white.color = Color::Black();
  // The bytes 0xFF and 0xFE never occur in UTF-8, and 0xC3 opens a two-byte character that the
  // following space does not continue. The valid letters around them must still leave ink.
  Add<ui::TextField>(root(), 0, 100, 300, 40, white)->set_text("bad \xff\xfe\xc3 bytes");
  // Added last, so it is drawn above the earlier boxes, whatever becomes of the one with infinite
  // width that shares its rows.
  auto good = Add<ui::Component>(root(), 200, 10, 20, 20, Background(kGreen));
  renderer_.RenderIfChanged();
  EXPECT_TRUE(Near(At(210, 20), kGreen));
  EXPECT_GE(InkIn(0, 100, 300, 40, kWhite).right, 0);  // the text is there

  // And the drawing after that still works.
  good->set_style(Background(kBlue));
  EXPECT_TRUE(renderer_.RenderIfChanged());
  EXPECT_TRUE(Near(At(210, 20), kBlue));
}

TEST_F(UiRendererTest, OnlyChangesDraw) {
  auto text = Add<ui::TextField>(root(), 10, 10, 200, 40);
  text->set_text("one");
  EXPECT_TRUE(renderer_.RenderIfChanged());
  std::uint64_t version = engine::Screen::FramebufferVersion();
  std::uint64_t draws = renderer_.drawCount();

  // Neither a plain second call nor setting an equal text may draw. Both the framebuffer version
  // and the draw count are compared, so a redraw with identical pixels would be noticed too.
  EXPECT_FALSE(renderer_.RenderIfChanged());
  text->set_text("one");  // the same text again
  EXPECT_FALSE(renderer_.RenderIfChanged());
  EXPECT_EQ(engine::Screen::FramebufferVersion(), version);
  EXPECT_EQ(renderer_.drawCount(), draws);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases run in this order on the same tree and build on each other. After the second the
  // text is hidden, so the last two have to cause a drawing without any visible element.
  const Case cases[] = {
      {"text", [&] { text->set_text("two"); }},
      {"visibility", [&] { text->set_visible(false); }},
      {"screen size",
       [] { engine::Screen::Configure(200, 100, engine::ScreenOrientation::LandscapeLeft); }},
      {"someone else's pixels", [] { engine::Screen::MarkFramebufferChanged(); }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_TRUE(renderer_.RenderIfChanged()) << c.what;
    // The second call must find nothing to do, which shows that the renderer does not take its own
    // drawing for a new change.
    EXPECT_FALSE(renderer_.RenderIfChanged()) << c.what;
  }
  EXPECT_EQ(engine::Screen::framebuffer().width(), 200);
}

// Installed in an engine, drawing happens within the frame, before the
// end-of-frame waits, and not at all in a frame that changed nothing.
class UiRendererEngineTest : public engine_test::EngineTest {
 protected:
  ~UiRendererEngineTest() override {
    ui::Toolkit::Reset();
    engine::Screen::Reset();
  }
};

TEST_F(UiRendererEngineTest, FramesDrawOnlyWhenTheUiChanged) {
  render::InstallUiRenderer(engine());
  auto text = std::make_shared<ui::TextField>();
  text->SetSize(300, 40);
  text->set_text("hello");
  ui::Root::Instance().AddChild(text);

  engine().Step();
  // The first step draws the new text. Five further frames without a change must leave the version
  // at this value.
  std::uint64_t drawn = engine::Screen::FramebufferVersion();
  engine().RunFrames(5);
  EXPECT_EQ(engine::Screen::FramebufferVersion(), drawn);

  // A change made by a task is drawn before the frame's end-of-frame waits.
  auto host = engine::GameObject::Create("host")->AddComponent<engine_test::Host>();
  std::uint64_t seen_at_end = 0;
  // The lambda captures nothing and takes pointers as parameters. Parameters are copied into the
  // coroutine's frame, whereas captures would live in the closure, a temporary gone before the
  // coroutine resumes. The pointed-to objects belong to the test and outlive the step below.
  host->StartCoroutine([](ui::TextField* t, std::uint64_t* seen) -> engine::Task {
    co_yield engine::NextFrame{};
    t->set_text("changed");
    co_yield engine::EndOfFrame{};
    *seen = engine::Screen::FramebufferVersion();
  }(text.get(), &seen_at_end));
  engine().Step();
  // If the task did not get past its end-of-frame wait within this step, the value would still be
  // 0 and the check would fail.
  EXPECT_GT(seen_at_end, drawn);

  // With the drawer removed, the change of text stays pending and the version must not move.
  engine().SetFrameDrawer(nullptr);
  text->set_text("not drawn");
  std::uint64_t before = engine::Screen::FramebufferVersion();
  engine().Step();
  EXPECT_EQ(engine::Screen::FramebufferVersion(), before);
}

}  // namespace
