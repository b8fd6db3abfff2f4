// Screen: the device's display as the engine sees it, a framebuffer of the
// device's size and orientation that the frame is drawn into and that
// Texture::ReadPixels reads from at the end of a frame.
//
// The host sets it up from its device profile (Configure); until then, and
// after Reset, it is a 1280 x 720 landscape-left screen. The framebuffer is
// an RGB24 texture, cleared to the background colour by Configure; whoever
// draws (tests, the UI renderer) writes to it with SetPixel or its pixel
// buffer and then calls MarkFramebufferChanged, so that whoever shows or
// captures the screen (a desktop window, a capture folder) copies it only
// when FramebufferVersion has moved.
//
// Process-wide, main thread only.
#pragma once

#include <cstdint>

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

  // Counts the changes of the framebuffer's contents: Configure, Reset and
  // every MarkFramebufferChanged move it on by one.
  static std::uint64_t FramebufferVersion();
  static void MarkFramebufferChanged();
  // Whether anything has been drawn since the framebuffer was made
  // (MarkFramebufferChanged since the last Configure or Reset): until then
  // it holds only the background, which no one draws.
  static bool FramebufferDrawn();
};

}  // namespace engine
