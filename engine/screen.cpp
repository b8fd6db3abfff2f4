/*
 * Keeps one static State that owns the framebuffer texture. Current creates the default one on
 * first use, so each accessor works before Configure. Configure swaps in a new texture, which ends
 * the life of the one that earlier framebuffer() references point to.
 */
#include "engine/screen.h"

#include <memory>

namespace engine {
namespace {

std::unique_ptr<Texture> BlankFramebuffer(int width, int height) {
  auto framebuffer = std::make_unique<Texture>(width, height, PixelFormat::RGB24, false);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) framebuffer->SetPixel(x, y, Screen::kBackground);
  framebuffer->Apply();
  return framebuffer;
}

struct State {
  ScreenOrientation orientation = ScreenOrientation::LandscapeLeft;
  std::unique_ptr<Texture> framebuffer;
  std::uint64_t version = 0;
  bool drawn = false;
};

State& Current() {
  static State state;
  if (!state.framebuffer)
    state.framebuffer = BlankFramebuffer(Screen::kDefaultWidth, Screen::kDefaultHeight);
  return state;
}

}  // namespace

void Screen::Configure(int width, int height, ScreenOrientation orientation) {
  // Built before the state is touched, so a size that throws leaves the old screen intact.
  auto framebuffer = BlankFramebuffer(width, height);
  State& state = Current();
  state.framebuffer = std::move(framebuffer);
  state.orientation = orientation;
  // Counts on from the old value rather than restarting, so a watcher comparing versions notices
  // the replaced framebuffer.
  ++state.version;
  state.drawn = false;
}

void Screen::Reset() { Configure(kDefaultWidth, kDefaultHeight, ScreenOrientation::LandscapeLeft); }

int Screen::width() { return Current().framebuffer->width(); }
int Screen::height() { return Current().framebuffer->height(); }
ScreenOrientation Screen::orientation() { return Current().orientation; }
Texture& Screen::framebuffer() { return *Current().framebuffer; }
std::uint64_t Screen::FramebufferVersion() { return Current().version; }
void Screen::MarkFramebufferChanged() {
  State& state = Current();
  ++state.version;
  state.drawn = true;
}
bool Screen::FramebufferDrawn() { return Current().drawn; }

}  // namespace engine
