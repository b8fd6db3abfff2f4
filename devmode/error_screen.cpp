/*
 * Builds a panel with four text fields once, in the constructor, and afterwards changes just their
 * text, size and visibility. Show overwrites the title, message and shortened traceback before it
 * reveals the panel; Hide leaves the old text in place. Fit gives the panel and its rows their
 * places, so it has to run before the panel has a size.
 */
#include "devmode/error_screen.h"

#include "ui/component.h"
#include "ui/text_field.h"

namespace roomshell {

namespace {

constexpr float kMargin = 32;
constexpr float kPadding = 24;

std::shared_ptr<ui::TextField> Text(ui::Component& parent, const char* name, float size,
                                    engine::Color color) {
  auto text = std::make_shared<ui::TextField>();
  text->set_name(name);
  ui::Style style;
  style.fontSize = size;
  style.color = color;
  style.align = ui::TextAlign::Left;
  text->set_style(style);
  parent.AddChild(text);
  return text;
}

// The first `lines` lines of `text`, and how many more there were.
std::string FirstLines(const std::string& text, int lines) {
  size_t at = 0;
  for (int i = 0; i < lines; ++i) {
    at = text.find('\n', at);
    if (at == std::string::npos) return text;
    ++at;
  }
  int more = 0;
  // Counts the line breaks left over; the last line has none after it, hence the + 1. With lines =
  // 2 and "a\nb\nc\nd", at stops at 4, more is 1, and the note says 2 more lines.
  for (size_t i = at; i < text.size(); ++i) more += text[i] == '\n';
  return text.substr(0, at) + "... (" + std::to_string(more + 1) + " more lines in the log)";
}

}  // namespace

DevErrorScreen::DevErrorScreen(ui::Component& overlay) {
  panel_ = std::make_shared<ui::Component>();
  panel_->set_name("dev-error");
  ui::Style style;
  style.background = engine::Color{0.10f, 0.03f, 0.03f, 0.96f};
  style.radius = 12;
  panel_->set_style(style);
  title_ = Text(*panel_, "error-title", 28, engine::Color{1, 0.55f, 0.5f, 1});
  message_ = Text(*panel_, "error-message", 24, engine::Color{1, 1, 1, 1});
  traceback_ = Text(*panel_, "error-traceback", 20, engine::Color{0.85f, 0.85f, 0.85f, 1});
  hint_ = Text(*panel_, "error-hint", 20, engine::Color{0.6f, 0.8f, 1, 1});
  hint_->set_text("Fix it and save: the game reloads.");
  panel_->set_visible(false);
  overlay.AddChild(panel_);
}

DevErrorScreen::~DevErrorScreen() { panel_->RemoveFromParent(); }

void DevErrorScreen::Fit(float width, float height) {
  const float w = width - 2 * kMargin;
  const float h = height - 2 * kMargin;
  // The rows depend on nothing but the panel's size, so an unchanged size needs no new layout.
  if (panel_->width() == w && panel_->height() == h) return;
  panel_->SetXY(kMargin, kMargin);
  panel_->SetSize(w, h);
  const float inner = w - 2 * kPadding;
  title_->SetXY(kPadding, kPadding);
  title_->SetSize(inner, 40);
  message_->SetXY(kPadding, kPadding + 52);
  message_->SetSize(inner, 96);
  traceback_->SetXY(kPadding, kPadding + 160);
  // What the rows above and the hint leave over: at height 720, h is 656 and this is 412, so the
  // traceback ends at 596 and the hint starts at 602.
  traceback_->SetSize(inner, h - kPadding * 2 - 160 - 36);
  hint_->SetXY(kPadding, h - kPadding - 30);
  hint_->SetSize(inner, 30);
}

void DevErrorScreen::Show(const std::string& entry, const std::string& message,
                          const std::string& traceback) {
  title_->set_text("Lua error in " + entry);
  message_->set_text(message);
  traceback_->set_text(FirstLines(traceback, kMaxTracebackLines));
  panel_->set_visible(true);
}

void DevErrorScreen::Hide() { panel_->set_visible(false); }

bool DevErrorScreen::shown() const { return panel_->visible(); }

}  // namespace roomshell
