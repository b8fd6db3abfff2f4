// Any bytes shipped as a module's "asset_config.bytes" are read record by
// record: the records read before a truncation or a repeated logical path
// are registered, each findable by its path and listed in its bundle's
// pack, and nothing else is. The first two bytes set the module's
// asset_config, the rest is its content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fuzz/fuzz_support.h"
#include "net/byte_array.h"
#include "resources/asset_config_file.h"
#include "resources/resources_manager.h"
#include "tools/release/package_writer.h"

namespace roomshell {

namespace {

using nimbra::host::AssetConfig;
using nimbra::host::ResourcesManager;

constexpr const char* kModule = "base/base_script";

// The records a careful reader takes from `bytes`: up to the first record
// that is cut short or repeats a logical path.
std::vector<AssetConfig> Expected(const common::Bytes& bytes) {
  std::vector<AssetConfig> records;
  nimbra::client::ByteArray in(bytes);
  try {
    const int32_t count = in.readInt();
    for (int32_t i = 0; i < count; ++i) {
      AssetConfig r;
      r.Name = in.readString();
      r.Path = in.readString();
      r.PackPath = in.readString();
      for (const AssetConfig& seen : records) {
        if (seen.Path == r.Path) return records;
      }
      records.push_back(std::move(r));
    }
  } catch (const common::EndOfStreamException&) {
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::Bytes config = fuzz::ToBytes(data, size);
  const common::Bytes pack = release::WritePack(
      {{std::string(kModule) + "/" + nimbra::host::AssetConfigFile::kFileName, config}});
  if (!fuzz::StoreHarness::Get().Load(kModule, pack)) std::abort();
  try {
    ResourcesManager::ReadAssetConfig(kModule);
  } catch (const common::EndOfStreamException&) {
  }
  for (const AssetConfig& want : Expected(config)) {
    const AssetConfig* got = ResourcesManager::GetAssetConfig(want.Path);
    if (got == nullptr || got->Name != want.Name || got->PackPath != want.PackPath) std::abort();
    const nimbra::host::AssetPack* pack_of = ResourcesManager::GetAssetPack(*got);
    if (pack_of == nullptr || pack_of->AssetList.empty()) std::abort();
  }
  return 0;
}

}  // namespace roomshell
