// Screen: the device's display as the engine sees it, a framebuffer of the
// device's size and orientation that the frame is drawn into and that
// Texture::ReadPixels reads from at the end of a frame.
//
// The host sets it up from its device profile (Configure); until then, and
// after Reset, it is a 1280 x 720 landscape-left screen. The framebuffer is
// an RGB24 texture, cleared to the background colour by Configure; whoever
// draws (tests, the UI) writes to it with SetPixel.
//
// Process-wide, main thread only.
#pragma once

#include "engine/texture.h"

namespace engine {

enum class ScreenOrientation { Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight };

class Screen {
 public:
  static constexpr int kDefaultWidth = 1280;
  static constexpr int kDefaultHeight = 720;
  static constexpr Color kBackground = {0.1f, 0.1f, 0.1f, 1};

  // Throws ArgumentOutOfRangeException for a side outside 1..16384.
  static void Configure(int width, int height, ScreenOrientation orientation);
  static void Reset();

  static int width();
  static int height();
  static ScreenOrientation orientation();
  static Texture& framebuffer();
};

}  // namespace engine
