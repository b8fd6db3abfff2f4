/*
 * Logs what the version view shows by listening to its controller, texts and slider. The
 * constructor writes the current page at once; texts and progress are logged only when they
 * change. OnProgress limits how often values are written and parks the latest one in Shared, from
 * where Flush writes it later. Page changes and destruction force that flush, so held progress
 * appears before the line that follows it.
 */
#include "startup/version_view_report.h"

#include <cmath>
#include <cstdio>

#include "engine/log.h"
#include "engine/time.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/slider.h"
#include "ui/text_field.h"

namespace roomshell {

// What the listeners share with the report; they hold it weakly, so a view
// that outlives its report stays silent.
struct VersionViewReport::Shared {
  std::weak_ptr<ui::Component> view;
  std::optional<double> pending;  // a progress value not yet written
  // Far in the past, so the first progress value is written without waiting.
  double last_written_at = -1e9;
  std::optional<double> last_written;
};

namespace {

std::string ProgressText(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f%%", value);
  return text;
}

void Write(const std::string& line) {
  engine::Log::Info(std::string(VersionViewReport::kTag) + line);
}

}  // namespace

VersionViewReport::VersionViewReport(const std::shared_ptr<ui::Component>& view)
    : shared_(std::make_shared<Shared>()) {
  shared_->view = view;
  if (!view) return;
  std::weak_ptr<Shared> weak = shared_;
  if (ui::Controller* state = view->GetController("state")) {
    ReportPage(state->selectedIndex());
    // The raw this is used only after weak.lock() succeeds, because the view, and this listener
    // with it, may outlive the report.
    state->onChanged.Add([this, weak, state] {
      if (!weak.lock()) return;
      Flush(/*force=*/true);
      ReportPage(state->selectedIndex());
    });
  }
  for (const char* name : {"tex_tip", "tex_info"}) {
    ui::Element* child = view->GetChild(name);
    ui::TextField* text = child != nullptr ? child->asTextField() : nullptr;
    if (text == nullptr) continue;
    std::string label = name == std::string("tex_tip") ? "tip: " : "info: ";
    text->onChanged.Add([weak, text, label] {
      if (weak.lock()) Write(label + text->text());
    });
  }
  ui::Element* bar = view->GetChild("pb_progress");
  if (ui::Slider* slider = bar != nullptr ? bar->asSlider() : nullptr) {
    slider->onChanged.Add([this, weak, slider] {
      if (weak.lock()) OnProgress(slider->value());
    });
  }
}

VersionViewReport::~VersionViewReport() {
  Flush(/*force=*/true);
  Write("closed");
}

void VersionViewReport::ReportPage(int page) const {
  auto view = shared_->view.lock();
  ui::Controller* state = view ? view->GetController("state") : nullptr;
  if (state == nullptr) return;
  std::string line = "page " + std::to_string(page) + ": " + state->pageName(page);
  if (page == 1) {
    ui::Element* ok = view->GetChild("btn_ok");
    if (ok != nullptr && ok->asButton() != nullptr) line += " (OK button shown)";
  }
  Write(line);
}

void VersionViewReport::OnProgress(double value) {
  Shared& s = *shared_;
  double now = engine::Time::realtimeSinceStartup();
  // Values of 100 or more skip the interval, so completion is logged immediately.
  bool finished = value >= 100.0;
  if (finished || now - s.last_written_at >= kProgressInterval) {
    s.pending.reset();
    // Repeats are dropped without restarting the interval, so the next different value is not
    // delayed by them.
    if (s.last_written && *s.last_written == value) return;
    s.last_written = value;
    s.last_written_at = now;
    Write("progress: " + ProgressText(value));
  } else {
    // Only the newest value is kept: if 40 and then 45 arrive within one interval after a write,
    // 40 is never logged and Flush later writes "progress: 45.0%".
    s.pending = value;
  }
}

void VersionViewReport::Flush(bool force) {
  Shared& s = *shared_;
  if (!s.pending) return;
  double now = engine::Time::realtimeSinceStartup();
  // Without force, a pending value stays put until kProgressInterval has passed since the last
  // write.
  if (!force && now - s.last_written_at < kProgressInterval) return;
  double value = *s.pending;
  s.pending.reset();
  if (s.last_written && *s.last_written == value) return;
  s.last_written = value;
  s.last_written_at = now;
  Write("progress: " + ProgressText(value));
}

}  // namespace roomshell
