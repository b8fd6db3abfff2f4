// What the start-up view shows while the base modules are prepared side by
// side: one bar over the bytes of all of them (a module taken from the
// cache or the client's own copy counts whole once it is ready), and a line
// with the bytes of the downloads done and in all and their speed
// ("正在下载更新 15.0MB/40.0MB，2.4MB/s"). Only modules that download count in
// the line: one whose first report is below its whole size; a continued
// download starts where it stopped, in the bar and in the line, and its kept
// bytes are not counted as speed. Neither ever goes back (a download that
// starts over holds its mark until it passes it).
//
// Pure bookkeeping on plain values: the caller gives the time (seconds of
// real time) and puts the results on the view. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace roomshell {

class ModuleProgress {
 public:
  // The speed is taken over the last kSpeedWindow seconds, and shown once
  // the downloads have run for kSpeedAfter seconds.
  static constexpr double kSpeedWindow = 3.0;
  static constexpr double kSpeedAfter = 0.5;

  // The modules' package sizes in bytes, in the order given.
  explicit ModuleProgress(std::vector<int64_t> sizes);

  // Module `index` reports `fraction` (0 to 1) of its package at `now`.
  void Report(size_t index, double fraction, double now);
  // Module `index` is ready.
  void Finish(size_t index, double now);

  // The bar, 0 to 100.
  double Bar() const;
  // Whether anything downloads or has downloaded.
  bool Downloading() const;
  int64_t DownloadedBytes() const;
  int64_t DownloadTotal() const;
  // Bytes a second over the last window; none until it can be told.
  std::optional<double> Speed() const;
  // The line for the view; empty when nothing downloads.
  std::string Line() const;

  // "512KB", "15.0MB": a byte count as the view shows it.
  static std::string Amount(double bytes);

 private:
  struct Module {
    int64_t size = 0;
    double fraction = 0;
    bool downloads = false;
    bool reported = false;
  };
  void Sample(double now);

  std::vector<Module> modules_;
  // (time, bytes downloaded in this run) samples within the window; the
  // first one is taken when a download is first seen, so kept bytes of a
  // continued download do not count.
  std::deque<std::pair<double, double>> samples_;
  std::optional<double> first_seen_;
  double fresh_bytes_ = 0;  // downloaded since each module's first report
  std::vector<double> first_fraction_;
};

}  // namespace roomshell
