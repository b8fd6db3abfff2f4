/*
 * Captures the screen into two JPEG files and keeps the textures in static members. Take clears
 * the old files and starts Capture on the application host; Capture waits for the frame end, reads
 * the pixels, scales the thumbnail, writes both files and then calls back.
 */
#include "platform/take_screen_shot.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <utility>

#include "app/game_application.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/screen.h"
#include "engine/task.h"
#include "engine/texture.h"
#include "platform/data_file_path.h"
#include "platform/picture_scaling.h"

namespace roomshell {

namespace {

engine::Component& Host() {
  GameApplication* host = GameApplication::Instance();
  if (host == nullptr || host->IsDestroyed())
    throw common::InvalidOperationException("TakeScreenShot needs the application host");
  return *host;
}

engine::Task Capture(Callback<> callback) {
  co_yield engine::EndOfFrame{};
  std::string picture = TakeScreenShot::screenshotpath(), thumbnail = TakeScreenShot::thumbpath();
  if (std::filesystem::exists(picture) && std::filesystem::exists(thumbnail)) {
    // The new task repeats the test at its own frame end. The callback moves along with it, so
    // this task ends without calling it.
    Host().StartCoroutine(Capture(std::move(callback)));
    co_return;
  }
  int width = engine::Screen::width(), height = engine::Screen::height();
  auto shot = std::make_shared<engine::Texture>(width, height, engine::PixelFormat::RGB24, true);
  shot->ReadPixels(0, 0, width, height, 0, 0);
  shot->Apply();
  auto [w, h] = TakeScreenShot::ThumbnailSize();
  // The static members are set before the files are written, so they hold the new capture even if
  // a write raises.
  TakeScreenShot::screenShot = shot;
  TakeScreenShot::w = w;
  TakeScreenShot::h = h;
  TakeScreenShot::thumb = ScaleTexture(*shot, w, h);
  WriteJpegFile(picture, *shot, TakeScreenShot::kPictureQuality);
  WriteJpegFile(thumbnail, *TakeScreenShot::thumb, TakeScreenShot::kThumbQuality);
  Callback<> call = std::move(callback);
  call();
}

}  // namespace

std::string TakeScreenShot::screenshotpath() {
  return DataFilePath("TakeScreenShot.Take", "screenshot.jpg").string();
}
std::string TakeScreenShot::thumbpath() {
  return DataFilePath("TakeScreenShot.Take", "screenshot_thumb.jpg").string();
}

std::pair<int, int> TakeScreenShot::ThumbnailSize() {
  int width = engine::Screen::orientation() == engine::ScreenOrientation::LandscapeLeft ? 240 : 134;
  // Worked out in floating point and cut to a whole number: landscape-left at 1920 x 1080 gives
  // 240 x 135, and an upright 1080 x 1920 gives 134 x 238.
  int height =
      static_cast<int>(static_cast<float>(width) * static_cast<float>(engine::Screen::height()) /
                       static_cast<float>(engine::Screen::width()));
  return {width, std::max(height, 1)};  // a texture needs a pixel, however wide the screen
}

void TakeScreenShot::Take(Callback<> callback) {
  // Removing a file that does not exist is no error, so a first capture passes here too.
  std::filesystem::remove(screenshotpath());
  std::filesystem::remove(thumbpath());
  Host().StartCoroutine(Capture(std::move(callback)));
}

}  // namespace roomshell
