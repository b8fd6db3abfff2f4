// VersionViewReport: tells the log what the version view shows, so that a
// headless run reads like a phone looks: the page ("[VersionView] page 1:
// message"), the message text, the download status line and the progress.
// Progress lines come at most every kProgressInterval seconds of real time
// (100% at once); Flush, called every frame, writes a value held back once
// the interval is over, and a page change or the end of the report writes
// it first, so the last value always appears. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace ui {
class Component;
class Slider;
}  // namespace ui

namespace roomshell {

class VersionViewReport {
 public:
  static constexpr double kProgressInterval = 0.25;
  static constexpr const char* kTag = "[VersionView] ";

  // Starts reporting `view` (and says which page it shows).
  explicit VersionViewReport(const std::shared_ptr<ui::Component>& view);
  // Says the view is gone.
  ~VersionViewReport();
  VersionViewReport(const VersionViewReport&) = delete;
  VersionViewReport& operator=(const VersionViewReport&) = delete;

  void Flush(bool force = false);

 private:
  struct Shared;
  void OnProgress(double value);
  void ReportPage(int page) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace roomshell
