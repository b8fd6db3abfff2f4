// The capture folder on the manual clock: the first screen, a change every
// frame held to the rate, a change that waits for its turn and is flushed,
// pictures that show the screen of their time, a screen nothing has drawn
// yet, and a folder that cannot be.
#include "desktop/screen_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/image_pixels.h"
#include "engine/log.h"
#include "engine/screen.h"
#include "tests/support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;

class ScreenCaptureTest : public engine_test::EngineTest {
 protected:
  void SetUp() override {
    engine::Screen::Configure(64, 32, engine::ScreenOrientation::LandscapeLeft);
    log_ = engine::Log::Subscribe(
        [this](const std::string& text, const std::string&, engine::LogType) {
          if (text.starts_with("[ScreenCapture] ")) logged_.push_back(text.substr(16));
        });
  }
  void TearDown() override {
    engine::Log::Unsubscribe(log_);
    engine::Screen::Reset();
  }

  // Paints the screen's first pixel with the frame's number and steps.
  void PaintAndStep(desktop::ScreenCapture& capture) {
    capture.Poll();
    engine().Step();
    ++painted_;
    engine::Screen::framebuffer().SetPixel(0, 0, {painted_ / 255.0f, 0, 0, 1});
    engine::Screen::MarkFramebufferChanged();
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "shots")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The red of the first pixel of the top row... of the bottom row, where
  // SetPixel(0, 0) paints.
  int FirstRed(const std::string& name) const {
    const std::string png = common::ReadFile(dir_.path() / "shots" / name);
    auto image = engine::ImagePixels::Decode(
        std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
    EXPECT_EQ(image.width, 64);
    EXPECT_EQ(image.height, 32);
    const size_t bottom_row =
        static_cast<size_t>(image.height - 1) * image.width * image.BytesPerPixel();
    return image.pixels[bottom_row];
  }

  int log_ = 0;
  int painted_ = 0;
  std::vector<std::string> logged_;
};

TEST_F(ScreenCaptureTest, WritesTheFirstScreenAndThenAtMostRateChangesASecond) {
  desktop::ScreenCapture capture(dir_.path() / "shots", 4);
  engine::Screen::MarkFramebufferChanged();                        // the background, drawn
  for (int frame = 0; frame < 60; ++frame) PaintAndStep(capture);  // one second
  // 0, 0.25, 0.5 and 0.75 s: the frames come at 1/60 s, so a picture is due
  // on the first frame at or after each quarter.
  const std::vector<std::string> expected = {"000001-0.000.png", "000002-0.250.png",
                                             "000003-0.500.png", "000004-0.750.png"};
  EXPECT_EQ(Files(), expected);
  EXPECT_EQ(logged_, expected);
  // Each shows the screen as it was when it was written: frame 15 had painted
  // 15 when the picture at 0.25 s was taken before frame 16.
  EXPECT_EQ(FirstRed("000001-0.000.png"),
            static_cast<int>(engine::Screen::kBackground.r * 255 + 0.5f));
  EXPECT_EQ(FirstRed("000002-0.250.png"), 15);
  // The last change waits for its turn; the end of the run writes it.
  capture.Flush();
  ASSERT_EQ(Files().size(), 5u);
  EXPECT_EQ(Files().back(), "000005-1.000.png");
  EXPECT_EQ(FirstRed(Files().back()), 60);
  capture.Flush();  // nothing changed since
  capture.Poll();
  EXPECT_EQ(capture.count(), 5);
}

TEST_F(ScreenCaptureTest, AnUnchangedScreenWritesNothingMore) {
  desktop::ScreenCapture capture(dir_.path() / "shots", 60);
  engine::Screen::MarkFramebufferChanged();
  for (int frame = 0; frame < 30; ++frame) {
    capture.Poll();
    engine().Step();
  }
  capture.Flush();
  EXPECT_EQ(capture.count(), 1);
}

// The screen a run starts with is the background of the configured size
// that no one has drawn: the first picture is the first drawing, not that,
// and a screen configured anew waits for its own first drawing too.
TEST_F(ScreenCaptureTest, AScreenNothingHasDrawnIsNotKept) {
  desktop::ScreenCapture capture(dir_.path() / "shots", 60);
  for (int frame = 0; frame < 3; ++frame) {
    capture.Poll();
    engine().Step();
  }
  capture.Flush();
  EXPECT_EQ(capture.count(), 0);
  EXPECT_TRUE(logged_.empty());

  PaintAndStep(capture);  // polls the undrawn screen once more, then draws 1
  capture.Poll();
  EXPECT_EQ(capture.count(), 1);
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(FirstRed(Files()[0]), 1);

  engine::Screen::Configure(64, 32, engine::ScreenOrientation::LandscapeLeft);
  for (int frame = 0; frame < 3; ++frame) {
    capture.Poll();
    engine().Step();
  }
  capture.Flush();
  EXPECT_EQ(capture.count(), 1);
  PaintAndStep(capture);
  capture.Flush();
  ASSERT_EQ(Files().size(), 2u);
  EXPECT_EQ(FirstRed(Files()[1]), 2);
}

TEST_F(ScreenCaptureTest, RefusesAFolderThatCannotBeMadeAndABadRate) {
  common::AtomicReplace(dir_.path() / "file", std::string_view("x"));
  EXPECT_THROW(desktop::ScreenCapture(dir_.path() / "file" / "shots"), common::IOException);
  EXPECT_THROW(desktop::ScreenCapture(dir_.path() / "shots", 0),
               common::ArgumentOutOfRangeException);
}

}  // namespace
