/*
 * Keeps one record per module and derives the bar, the byte counts and the speed from those
 * records. Report and Finish change a record and, for a downloading module, add a sample of the
 * bytes fetched so far; Speed reads those samples, and Line joins it with the byte counts. An
 * index out of range is ignored.
 */
#include "startup/module_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace roomshell {

ModuleProgress::ModuleProgress(std::vector<int64_t> sizes)
    : modules_(sizes.size()), first_fraction_(sizes.size(), 0) {
  for (size_t i = 0; i < sizes.size(); ++i) modules_[i].size = std::max<int64_t>(sizes[i], 0);
}

void ModuleProgress::Report(size_t index, double fraction, double now) {
  if (index >= modules_.size()) return;
  if (!(fraction >= 0)) fraction = 0;  // NaN too
  fraction = std::min(fraction, 1.0);
  Module& m = modules_[index];
  // The first report settles the module's kind for good: 0.4 makes it a download whose speed
  // counts from 40%, while 1.0 means it was already whole.
  if (!m.reported) {
    m.reported = true;
    m.downloads = fraction < 1;
    first_fraction_[index] = fraction;
  }
  // Taking the larger value keeps a restarted download from pulling the bar back.
  m.fraction = std::max(m.fraction, fraction);
  if (m.downloads) Sample(now);
}

void ModuleProgress::Finish(size_t index, double now) {
  if (index >= modules_.size()) return;
  Module& m = modules_[index];
  // Set here as well, so that a late report cannot turn a module finished without one into a
  // download.
  m.reported = true;
  m.fraction = 1;
  if (m.downloads) Sample(now);
}

double ModuleProgress::Bar() const {
  if (modules_.empty()) return 0;
  double total = 0;
  double done = 0;
  for (const Module& m : modules_) {
    total += static_cast<double>(m.size);
    done += static_cast<double>(m.size) * m.fraction;
  }
  if (total <= 0) {
    // Sizes that say nothing: each module counts the same.
    done = 0;
    for (const Module& m : modules_) done += m.fraction;
    return std::min(100.0, done * 100.0 / static_cast<double>(modules_.size()));
  }
  // Weighted by size: 30 MB at 0.5 and 10 MB at 1 give 25 of 40, so 62.5.
  return std::min(100.0, done * 100.0 / total);
}

bool ModuleProgress::Downloading() const {
  return std::any_of(modules_.begin(), modules_.end(), [](const Module& m) { return m.downloads; });
}

int64_t ModuleProgress::DownloadedBytes() const {
  double done = 0;
  for (const Module& m : modules_)
    if (m.downloads) done += static_cast<double>(m.size) * m.fraction;
  return static_cast<int64_t>(std::llround(done));
}

int64_t ModuleProgress::DownloadTotal() const {
  int64_t total = 0;
  for (const Module& m : modules_)
    if (m.downloads) total += m.size;
  return total;
}

void ModuleProgress::Sample(double now) {
  double fresh = 0;
  for (size_t i = 0; i < modules_.size(); ++i) {
    const Module& m = modules_[i];
    if (m.downloads) fresh += static_cast<double>(m.size) * (m.fraction - first_fraction_[i]);
  }
  if (!first_seen_) first_seen_ = now;
  // Sample times never decrease, which the trimming below and the division in Speed rely on.
  if (!samples_.empty() && now < samples_.back().first) now = samples_.back().first;
  samples_.emplace_back(now, fresh);
  // The oldest sample kept is the last one at or before the window's start.
  while (samples_.size() > 2 && samples_[1].first <= now - kSpeedWindow) samples_.pop_front();
}

std::optional<double> ModuleProgress::Speed() const {
  if (!first_seen_ || samples_.size() < 2) return std::nullopt;
  const auto& [last_at, last_bytes] = samples_.back();
  // Measured from the first sample ever taken, which may since have been trimmed.
  if (last_at - *first_seen_ < kSpeedAfter) return std::nullopt;
  const auto& [first_at, first_bytes] = samples_.front();
  if (last_at <= first_at) return std::nullopt;
  // Samples (10 s, 0) and (12 s, 4 MB) give 2 MB a second.
  return std::max(0.0, (last_bytes - first_bytes) / (last_at - first_at));
}

std::string ModuleProgress::Amount(double bytes) {
  char text[32];
  if (!(bytes >= 0)) bytes = 0;
  if (bytes < 1024.0 * 1024.0) {
    // The cast drops the fraction, so a byte under 1 MB shows 1023KB.
    std::snprintf(text, sizeof(text), "%lldKB", static_cast<long long>(bytes / 1024.0));
  } else {
    std::snprintf(text, sizeof(text), "%.1fMB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

std::string ModuleProgress::Line() const {
  if (!Downloading()) return {};
  std::string line = "正在下载更新 " + Amount(static_cast<double>(DownloadedBytes())) + "/" +
                     Amount(static_cast<double>(DownloadTotal()));
  if (std::optional<double> speed = Speed()) line += "，" + Amount(*speed) + "/s";
  return line;
}

}  // namespace roomshell
