// ScreenCapture: keeps a folder of pictures of the screen as it changes, for
// unattended runs and bug reports.
//
// Poll, called between frames, writes DIR/NNNNNN-<seconds>.png (a counter
// from 000001 and the run time in seconds, three decimals) when the
// framebuffer's version has moved since the last picture, the first drawn
// screen included, but no sooner than 1/rate seconds of run time after the
// last one: a change that comes sooner waits, and the picture then shows
// the screen as it is at that time. A framebuffer nothing has drawn into
// yet (the background of a screen just configured, before the first frame
// has laid out and drawn the start-up view) is not kept. Flush writes a
// waiting change at the end of a run. Every picture is logged as
// "[ScreenCapture] NAME", so the log line before it tells what came with it.
// Files are written through common::AtomicReplace. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace desktop {

class ScreenCapture {
 public:
  static constexpr double kDefaultRate = 4;

  // Creates `dir` if missing; throws IOException when it cannot. `rate`:
  // pictures a second at most, above 0.
  ScreenCapture(std::filesystem::path dir, double rate = kDefaultRate);

  void Poll();
  void Flush();
  int count() const { return count_; }

 private:
  void Write(double seconds);

  std::filesystem::path dir_;
  double interval_;
  std::optional<std::uint64_t> written_version_;
  std::optional<double> last_seconds_;
  int count_ = 0;
};

}  // namespace desktop
