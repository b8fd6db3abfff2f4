// Any bytes offered as an asset bundle (what a module's pack holds) are
// either refused as a whole, with the same verdict from the table check
// alone, or opened so that every entry loads as its kind or as none (data
// that does not decode), and the bundle unloads cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/errors.h"
#include "engine/asset_bundle.h"
#include "engine/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    engine::Log::SetStderrLevel(engine::LogLevel::None);
    return true;
  }();
  (void)quiet;
  bool table_ok = true;
  try {
    engine::AssetBundle::ReadTable(std::span<const uint8_t>(data, size));
  } catch (const common::InvalidDataException&) {
    table_ok = false;
  }
  auto bundle = engine::AssetBundle::LoadFromMemory(common::Bytes(data, data + size));
  if ((bundle != nullptr) != table_ok) std::abort();
  if (!bundle) return 0;
  for (const auto& entry : bundle->entries()) {
    if (!bundle->Contains(entry.name)) std::abort();
    engine::AssetObject loaded = bundle->LoadAsset(entry.name, entry.type);
    // Loading a name twice gives the same object.
    if (bundle->LoadAsset(entry.name, entry.type) != loaded) std::abort();
  }
  bundle->Unload(true);
  if (!bundle->IsUnloaded()) std::abort();
  return 0;
}
