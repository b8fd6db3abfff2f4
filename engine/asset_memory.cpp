/*
 * Keeps one process-wide registry of probes, one per tracked object, and of collector callbacks. A
 * probe returns the bytes its object holds now, or a negative number once the object has gone;
 * Prune drops such probes.
 */
#include "engine/asset_memory.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace engine {

namespace {

struct Registry {
  std::vector<std::function<long long()>> tracked;
  std::vector<std::pair<int, std::function<void()>>> collectors;
  int next_collector = 1;
  size_t prune_at = 1024;
};

Registry& R() {
  static Registry registry;
  return registry;
}

// Forgets the objects that have gone.
void Prune() {
  Registry& r = R();
  std::erase_if(r.tracked, [](const std::function<long long()>& probe) { return probe() < 0; });
  // Waiting for the list to double spreads the cost of scanning over many additions: 3000
  // survivors put the next prune at 6000, while 100 leave it at 1024.
  r.prune_at = std::max<size_t>(1024, 2 * r.tracked.size());
}

}  // namespace

void AssetMemory::Add(std::function<long long()> probe) {
  Registry& r = R();
  r.tracked.push_back(std::move(probe));
  if (r.tracked.size() >= r.prune_at) Prune();
}

size_t AssetMemory::LiveBytes() {
  size_t total = 0;
  for (const auto& probe : R().tracked) {
    const long long bytes = probe();
    // Skips the -1 of a gone object, which would wrap when cast to size_t.
    if (bytes > 0) total += static_cast<size_t>(bytes);
  }
  return total;
}

size_t AssetMemory::LiveCount() {
  Prune();
  return R().tracked.size();
}

int AssetMemory::AddCollector(std::function<void()> collect) {
  Registry& r = R();
  const int id = r.next_collector++;
  r.collectors.emplace_back(id, std::move(collect));
  return id;
}

void AssetMemory::RemoveCollector(int id) {
  std::erase_if(R().collectors, [id](const auto& c) { return c.first == id; });
}

// Prunes last, so that objects released by the collectors leave the list too.
void AssetMemory::UnloadUnusedAssets() {
  // A collector may add or remove collectors (a finalizer closing a state).
  const auto collectors = R().collectors;
  for (const auto& [id, collect] : collectors) collect();
  Prune();
}

}  // namespace engine
