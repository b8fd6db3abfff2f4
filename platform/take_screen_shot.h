// TakeScreenShot: captures the screen at the end of a frame into
// D/screenshot.jpg (quality 80) and a thumbnail D/screenshot_thumb.jpg
// (quality 60), D being the persistent data directory, then calls back.
//
// Take deletes both files first; the capture task, run on the application
// host, waits for the end of the frame and, should both files exist again
// by then (another capture wrote them), hands over to a fresh task for the
// next frame end. The thumbnail is 240 wide on a landscape-left screen and
// 134 wide otherwise, with the screen's aspect. A write error raises to the
// engine and the callback is not called. Static; main thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/callback.h"

namespace engine {
class Texture;
}

namespace roomshell {

class TakeScreenShot {
 public:
  static constexpr int kPictureQuality = 80;
  static constexpr int kThumbQuality = 60;

  static void Take(Callback<> callback);

  static std::string screenshotpath();
  static std::string thumbpath();
  // The last capture and its thumbnail, and the thumbnail's size.
  static inline std::shared_ptr<engine::Texture> screenShot;
  static inline std::shared_ptr<engine::Texture> thumb;
  static inline int w = 0;
  static inline int h = 0;

  // The thumbnail size for the current screen.
  static std::pair<int, int> ThumbnailSize();
};

}  // namespace roomshell
