/*
 * Saves the framebuffer as numbered PNG files when its version differs from the last one written.
 * Poll and Flush both make that comparison and leave the rest to Write; Flush skips the wait
 * between pictures.
 */
#include "desktop/screen_capture.h"

#include <cstdio>
#include <span>
#include <system_error>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/log.h"
#include "engine/screen.h"
#include "engine/time.h"

namespace desktop {

ScreenCapture::ScreenCapture(std::filesystem::path dir, double rate)
    : dir_(std::move(dir)), interval_(1.0 / rate) {
  // Negated so that a NaN rate is refused too.
  if (!(rate > 0)) throw common::ArgumentOutOfRangeException("capture rate must be above 0");
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec || !std::filesystem::is_directory(dir_)) {
    throw common::IOException("cannot make the capture folder " + dir_.string() + ": " +
                              (ec ? ec.message() : std::string("not a directory")));
  }
}

void ScreenCapture::Poll() {
  if (!engine::Screen::FramebufferDrawn()) return;
  if (written_version_ == engine::Screen::FramebufferVersion()) return;
  const double now = engine::Time::realtimeSinceStartup();
  // At rate 4 the interval is 0.25: after a picture at 10.0, a change at 10.1 waits for the first
  // Poll from 10.25 on.
  if (last_seconds_ && now - *last_seconds_ < interval_) return;
  Write(now);
}

void ScreenCapture::Flush() {
  if (engine::Screen::FramebufferDrawn() &&
      written_version_ != engine::Screen::FramebufferVersion()) {
    Write(engine::Time::realtimeSinceStartup());
  }
}

void ScreenCapture::Write(double seconds) {
  char name[64];
  std::snprintf(name, sizeof name, "%06d-%.3f.png", count_ + 1, seconds);
  const auto png = engine::Screen::framebuffer().EncodeToPNG();
  common::AtomicReplace(dir_ / name, std::as_bytes(std::span(png)));
  // Moved on only after the file is written: if that throws, the change still counts as unwritten
  // and its number is used again.
  ++count_;
  written_version_ = engine::Screen::FramebufferVersion();
  last_seconds_ = seconds;
  engine::Log::Info(std::string("[ScreenCapture] ") + name);
}

}  // namespace desktop
