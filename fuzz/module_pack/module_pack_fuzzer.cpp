// Any pack, authentically packaged as the module "base/base_script", is
// either refused by the store as a whole (nothing of it readable) or
// registered so that every resource and Lua file of its table reads back
// as exactly its bytes. Its asset configuration, if any, is read too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fuzz/fuzz_support.h"
#include "resources/resources_manager.h"
#include "resources/secure_asset_store.h"
#include "secure/secure_release_crypto.h"

namespace roomshell {

namespace {

constexpr const char* kModule = "base/base_script";

std::vector<SecureReleaseCrypto::Entry> TryIndex(std::span<const uint8_t> pack, int32_t start,
                                                 int32_t length) {
  try {
    return SecureReleaseCrypto::Index(pack, start, length);
  } catch (const common::Exception&) {
    return {};
  }
}

bool Same(const common::Bytes& read, std::span<const uint8_t> pack,
          const SecureReleaseCrypto::Entry& e) {
  return read == common::Bytes(pack.begin() + e.Offset, pack.begin() + e.Offset + e.Length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> pack(data, size);
  const bool loaded = fuzz::StoreHarness::Get().Load(kModule, pack);
  const std::vector<SecureReleaseCrypto::Entry> table = TryIndex(pack, 0, -1);
  for (const SecureReleaseCrypto::Entry& e : table) {
    if (e.Name == "lua_pack") {
      for (const SecureReleaseCrypto::Entry& lua : TryIndex(pack, e.Offset, e.Length)) {
        if (!loaded) break;
        if (!Same(SecureAssetStore::ReadLua(lua.Name), pack, lua)) std::abort();
      }
    } else if (e.Name != "temp") {
      std::optional<common::Bytes> read = SecureAssetStore::ReadResource(e.Name);
      if (read.has_value() != loaded || (read && !Same(*read, pack, e))) std::abort();
    }
  }
  if (loaded) {
    try {
      nimbra::host::ResourcesManager::ReadAssetConfig(kModule);
    } catch (const common::EndOfStreamException&) {
      // A truncated configuration; the records before the cut stay.
    }
  }
  return 0;
}

}  // namespace roomshell
