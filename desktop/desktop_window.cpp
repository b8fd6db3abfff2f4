#include "desktop/desktop_window.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "desktop/hit_test.h"
#include "engine/log.h"
#include "engine/screen.h"
#include "ui/root.h"

namespace desktop {

struct DesktopWindow::Sdl {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int texture_width = 0, texture_height = 0;
  engine::PixelFormat texture_format = engine::PixelFormat::RGB24;
  std::uint64_t shown_version = 0;
  bool shown_any = false;
  // Events the wait took off the queue, for Update.
  std::vector<SDL_Event> pending;

  ~Sdl() {
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
    // SDL itself stays up until the process ends (one window a process):
    // shutting it down unloads the X and D-Bus libraries it opened, which
    // frees nothing the exit does not and leaves what those libraries hold
    // looking like leaks of ours to the leak checker.
  }
};

namespace {

// The framebuffer's place in a window of `w` x `h`: as large as fits, its
// aspect kept, centred.
SDL_Rect Letterbox(int w, int h) {
  const double fw = engine::Screen::width(), fh = engine::Screen::height();
  const double scale = std::min(w / fw, h / fh);
  SDL_Rect r;
  r.w = std::max(1, static_cast<int>(std::lround(fw * scale)));
  r.h = std::max(1, static_cast<int>(std::lround(fh * scale)));
  r.x = (w - r.w) / 2;
  r.y = (h - r.h) / 2;
  return r;
}

// Events that change nothing here: the wait goes on through them.
bool Ignored(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
      return false;
    case SDL_KEYDOWN:
      return e.key.repeat != 0;
    case SDL_WINDOWEVENT:
      return e.window.event != SDL_WINDOWEVENT_CLOSE && e.window.event != SDL_WINDOWEVENT_EXPOSED &&
             e.window.event != SDL_WINDOWEVENT_SIZE_CHANGED;
    default:
      return true;
  }
}

}  // namespace

DesktopWindow::DesktopWindow(WindowOptions options) : options_(std::move(options)), sdl_(nullptr) {
  // The program's own SIGINT and SIGTERM handling stays as it is.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  // Without a display SDL would settle on a driver that shows nothing
  // (offscreen, dummy); unless the user names one, only drivers that put a
  // window on a screen are tried.
  if (SDL_getenv("SDL_VIDEODRIVER") == nullptr) {
    std::string drivers;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
      const std::string name = SDL_GetVideoDriver(i);
      if (name == "offscreen" || name == "dummy" || name == "evdev") continue;
      drivers += (drivers.empty() ? "" : ",") + name;
    }
    SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw NoDisplayError(SDL_GetError());
  sdl_ = std::make_unique<Sdl>();
  // Pointer motion is not used; ignoring it keeps the wait asleep while the
  // mouse moves.
  SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  const double scale = options_.scale > 0 ? options_.scale : 1;
  const int w = std::max(1, static_cast<int>(std::lround(engine::Screen::width() * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(engine::Screen::height() * scale)));
  sdl_->window = SDL_CreateWindow("roomshell", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w,
                                  h, SDL_WINDOW_RESIZABLE);
  if (sdl_->window == nullptr) throw NoDisplayError(SDL_GetError());
  // Presents are rare (a changed screen), so the software renderer is
  // enough, and it keeps a GL driver and its threads out of the process.
  // SDL_RENDER_DRIVER and SDL_FRAMEBUFFER_ACCELERATION still pick others.
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  // Nor does the window's framebuffer stand on one: SDL would otherwise back
  // it with an OpenGL renderer, and without a GPU driver that is Mesa's
  // software rasteriser, a thread per core and a hundred MiB more, for the
  // same pixels the X server's own image path shows.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  sdl_->renderer = SDL_CreateRenderer(sdl_->window, -1, 0);
  if (sdl_->renderer == nullptr) throw NoDisplayError(SDL_GetError());
  engine::Log::Info("[DesktopWindow] window open, " + std::to_string(w) + "x" + std::to_string(h) +
                    " (" + SDL_GetCurrentVideoDriver() + ")");
}

DesktopWindow::~DesktopWindow() = default;

void DesktopWindow::WaitUntil(std::chrono::steady_clock::time_point due) {
  using namespace std::chrono;
  for (;;) {
    const auto left = due - steady_clock::now();
    if (left <= nanoseconds::zero()) return;
    // Rounded up, so the wait never spins on a remainder below a millisecond.
    const int ms = static_cast<int>(ceil<milliseconds>(left).count());
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, ms) == 1) {
      sdl_->pending.push_back(event);
      if (!Ignored(event)) return;
    }
  }
}

bool DesktopWindow::PollClose() {
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1) sdl_->pending.push_back(event);
  for (const SDL_Event& e : sdl_->pending) {
    if (e.type == SDL_QUIT ||
        (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
      return true;
  }
  return false;
}

void DesktopWindow::Update() {
  std::vector<SDL_Event> events;
  events.swap(sdl_->pending);
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1) events.push_back(event);
  for (const SDL_Event& e : events) Handle(e);
  if (repaint_ || !sdl_->shown_any || sdl_->shown_version != engine::Screen::FramebufferVersion()) {
    Present();
  }
}

void DesktopWindow::Handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      if (!close_requested_) {
        engine::Log::Info("[DesktopWindow] window closed after " + std::to_string(presents_) +
                          " presents");
      }
      close_requested_ = true;
      break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        Handle(quit);
      } else if (!Ignored(e)) {
        repaint_ = true;
      }
      break;
    case SDL_KEYDOWN:
      if (e.key.repeat == 0 &&
          (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_KP_ENTER) &&
          options_.on_enter) {
        options_.on_enter();
      }
      if (e.key.repeat == 0 && e.key.keysym.sym == SDLK_F12 && options_.on_f12) options_.on_f12();
      break;
    case SDL_MOUSEBUTTONDOWN: {
      float x = 0, y = 0;
      if (e.button.button != SDL_BUTTON_LEFT || !ToRoot(e.button.x, e.button.y, &x, &y)) break;
      if (ui::Button* button = ButtonAt(ui::Root::Instance(), x, y)) {
        // Held until the mouse button comes up; the click may dispose it.
        auto held = std::static_pointer_cast<ui::Button>(button->shared_from_this());
        held->set_pressed(true);
        held_ = held;
        engine::Log::Info("[DesktopWindow] clicked " + button->name());
        button->FireClick();
      }
      break;
    }
    case SDL_MOUSEBUTTONUP:
      if (e.button.button == SDL_BUTTON_LEFT) {
        if (auto held = held_.lock()) held->set_pressed(false);
        held_.reset();
      }
      break;
    case SDL_MOUSEWHEEL: {
      float x = 0, y = 0;
      if (!ToRoot(e.wheel.mouseX, e.wheel.mouseY, &x, &y)) break;
      if (ui::List* list = ListAt(ui::Root::Instance(), x, y)) {
        const float notches =
            e.wheel.preciseY * (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f);
        // Wheel up shows what is above: the offset shrinks.
        list->SetScrollOffset(list->scrollOffset() - notches * kWheelStep);
      }
      break;
    }
    default:
      break;
  }
}

std::optional<std::pair<float, float>> DesktopWindow::PointerInRoot() const {
  // Motion events are switched off; SDL still keeps the pointer's place.
  if (SDL_GetMouseFocus() != sdl_->window) return std::nullopt;
  int wx = 0, wy = 0;
  SDL_GetMouseState(&wx, &wy);
  float x = 0, y = 0;
  if (!ToRoot(wx, wy, &x, &y)) return std::nullopt;
  return std::make_pair(x, y);
}

bool DesktopWindow::ToRoot(int window_x, int window_y, float* x, float* y) const {
  int w = 0, h = 0;
  SDL_GetWindowSize(sdl_->window, &w, &h);
  const SDL_Rect box = Letterbox(w, h);
  if (window_x < box.x || window_y < box.y || window_x >= box.x + box.w ||
      window_y >= box.y + box.h) {
    return false;
  }
  const ui::Root& root = ui::Root::Instance();
  *x = static_cast<float>((window_x - box.x + 0.5) * root.width() / box.w);
  *y = static_cast<float>((window_y - box.y + 0.5) * root.height() / box.h);
  return true;
}

void DesktopWindow::Present() {
  engine::Texture& fb = engine::Screen::framebuffer();
  if (sdl_->texture == nullptr || sdl_->texture_width != fb.width() ||
      sdl_->texture_height != fb.height() || sdl_->texture_format != fb.format()) {
    if (sdl_->texture != nullptr) SDL_DestroyTexture(sdl_->texture);
    const Uint32 format =
        fb.format() == engine::PixelFormat::RGBA32 ? SDL_PIXELFORMAT_RGBA32 : SDL_PIXELFORMAT_RGB24;
    sdl_->texture = SDL_CreateTexture(sdl_->renderer, format, SDL_TEXTUREACCESS_STREAMING,
                                      fb.width(), fb.height());
    if (sdl_->texture == nullptr) {
      engine::Log::Error(std::string("[DesktopWindow] cannot make the screen texture: ") +
                         SDL_GetError());
      return;
    }
    sdl_->texture_width = fb.width();
    sdl_->texture_height = fb.height();
    sdl_->texture_format = fb.format();
  }
  // The framebuffer's rows go bottom to top; the copy flips them.
  SDL_UpdateTexture(sdl_->texture, nullptr, fb.pixels().data(), fb.width() * fb.BytesPerPixel());
  int out_w = 0, out_h = 0;
  SDL_GetRendererOutputSize(sdl_->renderer, &out_w, &out_h);
  const SDL_Rect box = Letterbox(out_w, out_h);
  SDL_SetRenderDrawColor(sdl_->renderer, 0, 0, 0, 255);
  SDL_RenderClear(sdl_->renderer);
  SDL_RenderCopyEx(sdl_->renderer, sdl_->texture, nullptr, &box, 0, nullptr, SDL_FLIP_VERTICAL);
  SDL_RenderPresent(sdl_->renderer);
  sdl_->shown_version = engine::Screen::FramebufferVersion();
  sdl_->shown_any = true;
  repaint_ = false;
  ++presents_;
}

}  // namespace desktop
