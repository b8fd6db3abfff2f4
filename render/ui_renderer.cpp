#include "render/ui_renderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "engine/engine.h"
#include "engine/log.h"
#include "engine/profiler.h"
#include "engine/screen.h"
#include "engine/texture.h"
#include "ui/button.h"
#include "ui/change_counter.h"
#include "ui/component.h"
#include "ui/graph.h"
#include "ui/list.h"
#include "ui/root.h"
#include "ui/slider.h"
#include "ui/text_field.h"

namespace render {

namespace {

using engine::Color;

constexpr Color Rgb(unsigned rgb) {
  return {static_cast<float>((rgb >> 16) & 255) / 255.0f,
          static_cast<float>((rgb >> 8) & 255) / 255.0f, static_cast<float>(rgb & 255) / 255.0f, 1};
}

// The defaults of the drawing rules (docs/ui-toolkit.md).
constexpr Color kTextColor = Rgb(0xEDEDED);
constexpr Color kButtonFace = Rgb(0x2E70B3);
constexpr Color kButtonTitle = Rgb(0xFFFFFF);
constexpr Color kSliderTrack = Rgb(0x3B3B3B);
constexpr Color kSliderFill = Rgb(0x3DA35C);
constexpr float kButtonRadius = 10;
constexpr float kMaxTextSize = 24;
constexpr float kMaxTitleSize = 28;
constexpr float kMinTextSize = 12;
// A held button's face is this much darker and its content this much lower.
constexpr float kPressedShade = 0.7f;
constexpr float kPressedDrop = 2;
// Beyond this cairo's fixed-point coordinates lose the box.
constexpr double kLargestCoordinate = 1 << 22;

std::shared_ptr<ui::Component>& Overlay() {
  static std::shared_ptr<ui::Component> overlay;
  return overlay;
}

void SetColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

Color Shade(Color c, float factor) { return {c.r * factor, c.g * factor, c.b * factor, c.a}; }

void RoundedBox(cairo_t* cr, double x, double y, double w, double h, double radius) {
  double r = std::clamp(radius, 0.0, std::min(w, h) / 2);
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A texture as a cairo picture (premultiplied ARGB, top row first), kept
// while the texture lives and its pixels stay as they were.
struct CachedImage {
  CachedImage(std::weak_ptr<const engine::Texture> t, int count, cairo_surface_t* s)
      : texture(std::move(t)), apply_count(count), surface(s) {}
  ~CachedImage() { cairo_surface_destroy(surface); }
  CachedImage(const CachedImage&) = delete;
  CachedImage& operator=(const CachedImage&) = delete;

  std::weak_ptr<const engine::Texture> texture;
  int apply_count = 0;
  cairo_surface_t* surface = nullptr;
};

cairo_surface_t* ToSurface(const engine::Texture& texture) {
  int w = texture.width();
  int h = texture.height();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return surface;
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const common::Bytes& pixels = texture.pixels();
  const int bpp = texture.BytesPerPixel();
  if (pixels.size() < static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(bpp)) {
    return surface;  // a destroyed texture: leave it transparent
  }
  for (int y = 0; y < h; ++y) {
    // Textures keep the bottom row first.
    const uint8_t* src = pixels.data() + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(w) *
                                             static_cast<size_t>(bpp);
    auto* dst = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x, src += bpp) {
      uint32_t a = bpp == 4 ? src[3] : 255;
      uint32_t r = src[0] * a / 255, g = src[1] * a / 255, b = src[2] * a / 255;
      dst[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

}  // namespace

struct UiRenderer::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoContext* pango = nullptr;
  PangoLayout* layout = nullptr;
  PangoFontDescription* font = nullptr;
  int width = 0, height = 0;

  bool drawn = false;
  std::uint64_t drawn_changes = 0;
  std::uint64_t drawn_version = 0;
  std::uint64_t draws = 0;
  std::vector<std::unique_ptr<CachedImage>> images;
  // The images the last drawing used; a change of their pixels redraws.
  std::vector<const CachedImage*> used;

  ~Impl() { Release(); }

  void Release() {
    images.clear();
    used.clear();
    if (font != nullptr) pango_font_description_free(font);
    if (layout != nullptr) g_object_unref(layout);
    if (pango != nullptr) g_object_unref(pango);
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
    font = nullptr;
    layout = nullptr;
    pango = nullptr;
    cr = nullptr;
    surface = nullptr;
  }

  void EnsureSurface(int w, int h) {
    if (surface != nullptr && w == width && h == height) return;
    Release();
    width = w;
    height = h;
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cr = cairo_create(surface);
    pango = pango_cairo_create_context(cr);
    // Pixel-exact text: no hinting that moves glyphs between redraws.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango, options);
    cairo_font_options_destroy(options);
    layout = pango_layout_new(pango);
    font = pango_font_description_new();
    pango_font_description_set_family(font, kFontFamily);
  }

  bool TexturesChanged() const {
    for (const CachedImage* image : used) {
      auto texture = image->texture.lock();
      if (!texture || texture->applyCount() != image->apply_count) return true;
    }
    return false;
  }

  bool NeedsRedraw() const {
    if (!drawn) return true;
    if (ui::ChangeCounter::value() != drawn_changes) return true;
    if (engine::Screen::width() != width || engine::Screen::height() != height) return true;
    if (engine::Screen::FramebufferVersion() != drawn_version) return true;
    return TexturesChanged();
  }

  const CachedImage* Image(const std::shared_ptr<const engine::Texture>& texture) {
    for (auto& image : images) {
      if (image->texture.lock() != texture) continue;
      if (image->apply_count != texture->applyCount()) {
        cairo_surface_destroy(image->surface);
        image->surface = ToSurface(*texture);
        image->apply_count = texture->applyCount();
      }
      return image.get();
    }
    images.push_back(
        std::make_unique<CachedImage>(texture, texture->applyCount(), ToSurface(*texture)));
    return images.back().get();
  }

  // Keeps the pictures of textures this drawing used, while they live.
  void DropUnusedImages() {
    std::erase_if(images, [&](const std::unique_ptr<CachedImage>& image) {
      return image->texture.expired() ||
             std::find(used.begin(), used.end(), image.get()) == used.end();
    });
  }

  void Draw() {
    EnsureSurface(engine::Screen::width(), engine::Screen::height());
    used.clear();
    cairo_reset_clip(cr);
    cairo_identity_matrix(cr);
    SetColor(cr, engine::Screen::kBackground);
    cairo_paint(cr);
    ui::Root& root = ui::Root::Instance();
    if (root.width() > 0 && root.height() > 0) {
      cairo_scale(cr, width / static_cast<double>(root.width()),
                  height / static_cast<double>(root.height()));
      DrawChildren(root);
      if (const std::shared_ptr<ui::Component>& overlay = Overlay()) DrawChildren(*overlay);
    }
    cairo_surface_flush(surface);
    CopyToFramebuffer();
    // A cairo context that went wrong stays wrong; start the next drawing
    // from a fresh one rather than never drawing again.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      engine::Log::Warning(std::string("[UiRenderer] drawing failed: ") +
                           cairo_status_to_string(cairo_status(cr)));
      Release();
    }

    DropUnusedImages();

    drawn = true;
    ++draws;
    drawn_changes = ui::ChangeCounter::value();
    engine::Screen::MarkFramebufferChanged();
    drawn_version = engine::Screen::FramebufferVersion();
  }

  void CopyToFramebuffer() {
    engine::Texture& fb = engine::Screen::framebuffer();
    if (fb.width() != width || fb.height() != height) return;
    const int bpp = fb.BytesPerPixel();
    common::Bytes& out = fb.mutable_pixels();
    if (out.size() <
        static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bpp)) {
      return;
    }
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
      const auto* src =
          reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      // The framebuffer keeps the bottom row first.
      uint8_t* dst = out.data() + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) *
                                      static_cast<size_t>(bpp);
      if (bpp == 3) {
        for (int x = 0; x < width; ++x, dst += 3) {
          uint32_t p = src[x];
          dst[0] = static_cast<uint8_t>(p >> 16);
          dst[1] = static_cast<uint8_t>(p >> 8);
          dst[2] = static_cast<uint8_t>(p);
        }
      } else {
        for (int x = 0; x < width; ++x, dst += 4) {
          uint32_t p = src[x];
          dst[0] = static_cast<uint8_t>(p >> 16);
          dst[1] = static_cast<uint8_t>(p >> 8);
          dst[2] = static_cast<uint8_t>(p);
          dst[3] = 255;
        }
      }
    }
  }

  void DrawChildren(const ui::Component& com) {
    for (const auto& child : com.children()) DrawElement(*child);
  }

  void DrawElement(ui::Element& e) {
    if (!e.IsShown()) return;
    double w = e.width();
    double h = e.height();
    // Scripts may place an element anywhere; a box cairo cannot hold is not drawn.
    if (!(w > 0) || !(h > 0) || !Drawable(e.x()) || !Drawable(e.y()) || !Drawable(w) ||
        !Drawable(h)) {
      return;
    }
    cairo_save(cr);
    cairo_translate(cr, e.x(), e.y());
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    const ui::Style& style = e.style();
    if (ui::Button* button = e.asButton()) {
      DrawButton(*button, w, h);
    } else if (ui::Slider* slider = e.asSlider()) {
      DrawSlider(*slider, w, h);
      DrawChildren(*slider);
    } else if (ui::Component* com = e.asCom()) {
      DrawBox(style, w, h);
      DrawChildren(*com);
    } else if (ui::TextField* text = e.asTextField()) {
      DrawBox(style, w, h);
      DrawText(text->text(), style, w, h, style.color.value_or(kTextColor),
               style.align.value_or(ui::TextAlign::Left), DefaultTextSize(h, kMaxTextSize));
    } else if (ui::Graph* graph = e.asGraph()) {
      DrawBox(style, w, h, /*with_image=*/false);
      if (graph->texture()) DrawImage(graph->texture(), w, h, style.radius.value_or(0));
    }
    cairo_restore(cr);
  }

  static bool Drawable(double v) { return std::isfinite(v) && std::fabs(v) <= kLargestCoordinate; }

  static float DefaultTextSize(double box_height, float largest) {
    return std::clamp(static_cast<float>(box_height) * 0.6f, kMinTextSize, largest);
  }

  // A component's (list's, text field's) background colour, then its image.
  void DrawBox(const ui::Style& style, double w, double h, bool with_image = true) {
    double radius = style.radius.value_or(0);
    if (style.background) {
      SetColor(cr, *style.background);
      RoundedBox(cr, 0, 0, w, h, radius);
      cairo_fill(cr);
    }
    if (with_image && style.image) DrawImage(style.image, w, h, radius);
  }

  void DrawImage(const std::shared_ptr<const engine::Texture>& texture, double w, double h,
                 double radius) {
    if (texture->IsDestroyed()) return;
    const CachedImage* image = Image(texture);
    used.push_back(image);
    if (cairo_surface_status(image->surface) != CAIRO_STATUS_SUCCESS) return;
    cairo_save(cr);
    if (radius > 0) {
      RoundedBox(cr, 0, 0, w, h, radius);
      cairo_clip(cr);
    }
    cairo_scale(cr, w / texture->width(), h / texture->height());
    cairo_set_source_surface(cr, image->surface, 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  void DrawButton(ui::Button& button, double w, double h) {
    const ui::Style& style = button.style();
    Color face = style.background.value_or(kButtonFace);
    if (button.pressed()) face = Shade(face, kPressedShade);
    double radius = style.radius.value_or(kButtonRadius);
    SetColor(cr, face);
    RoundedBox(cr, 0, 0, w, h, radius);
    cairo_fill(cr);
    if (style.image) DrawImage(style.image, w, h, radius);
    if (button.pressed()) cairo_translate(cr, 0, kPressedDrop);
    DrawChildren(button);
    DrawText(button.title(), style, w, h, style.color.value_or(kButtonTitle),
             style.align.value_or(ui::TextAlign::Center), DefaultTextSize(h * 0.75, kMaxTitleSize));
  }

  void DrawSlider(const ui::Slider& slider, double w, double h) {
    const ui::Style& style = slider.style();
    double radius = style.radius.value_or(h / 2);
    SetColor(cr, style.background.value_or(kSliderTrack));
    RoundedBox(cr, 0, 0, w, h, radius);
    cairo_fill(cr);
    double span = slider.max() - slider.min();
    double part = span > 0 ? (slider.value() - slider.min()) / span : 0;
    double filled = w * std::clamp(part, 0.0, 1.0);
    if (filled <= 0) return;
    // The filled part keeps the track's rounded ends: clip to the track.
    cairo_save(cr);
    RoundedBox(cr, 0, 0, w, h, radius);
    cairo_clip(cr);
    SetColor(cr, style.color.value_or(kSliderFill));
    cairo_rectangle(cr, 0, 0, filled, h);
    cairo_fill(cr);
    cairo_restore(cr);
  }

  // Wraps at words (or characters where a word is too long), ends with an
  // ellipsis what does not fit the box's height, centres vertically.
  void DrawText(const std::string& text, const ui::Style& style, double w, double h,
                const Color& color, ui::TextAlign align, float default_size) {
    if (text.empty()) return;
    float size = style.fontSize.value_or(default_size);
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, static_cast<int>(w * PANGO_SCALE));
    pango_layout_set_height(layout, static_cast<int>(h * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, align == ui::TextAlign::Center  ? PANGO_ALIGN_CENTER
                                       : align == ui::TextAlign::Right ? PANGO_ALIGN_RIGHT
                                                                       : PANGO_ALIGN_LEFT);
    // Texts come from scripts and other players: bytes that are not UTF-8
    // are shown as replacement characters, never handed to pango raw.
    int text_w = 0, text_h = 0;
    {
      engine::ProfilePhase phase(engine::ProfilePhase::kLayout);
      gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
      pango_layout_set_text(layout, valid, -1);
      g_free(valid);
      pango_layout_get_pixel_size(layout, &text_w, &text_h);
    }
    double top = std::max(0.0, (h - text_h) / 2);
    SetColor(cr, color);
    cairo_move_to(cr, 0, top);
    pango_cairo_update_layout(cr, layout);
    pango_cairo_show_layout(cr, layout);
  }
};

UiRenderer::UiRenderer() : impl_(std::make_unique<Impl>()) {}
UiRenderer::~UiRenderer() = default;

bool UiRenderer::RenderIfChanged() {
  if (!impl_->NeedsRedraw()) return false;
  impl_->Draw();
  return true;
}

void UiRenderer::Render() { impl_->Draw(); }

bool UiRenderer::NeedsRedraw() const { return impl_->NeedsRedraw(); }

std::uint64_t UiRenderer::drawCount() const { return impl_->draws; }

void SetOverlay(std::shared_ptr<ui::Component> overlay) {
  Overlay() = std::move(overlay);
  ui::ChangeCounter::Note();
}

void InstallUiRenderer(engine::Engine& engine) {
  auto renderer = std::make_shared<UiRenderer>();
  engine.SetFrameDrawer([renderer] { renderer->RenderIfChanged(); });
}

}  // namespace render

// LeakSanitizer and the system's font stack: fontconfig keeps its
// configuration and font caches for the life of the process (pango's font
// map holds them) and frees nothing at exit by design, so every program
// that draws a text would report them. Only allocations made inside those
// libraries are suppressed; the renderer's own are checked in full. The
// table of suppressions used is not printed: programs run by the tests end
// their standard error with their own last line. This sits here so that
// every program drawing with the renderer links it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROOMSHELL_RENDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ROOMSHELL_RENDER_ASAN)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libharfbuzz.so\n"
         // roomshell's desktop window: libdbus, which SDL opens for input
         // methods, keeps an allocation that nothing frees before exit.
         // (One list a program: the window's program draws with this.)
         "leak:libdbus-1.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
