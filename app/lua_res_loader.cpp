/*
 * Answers the Lua bridge's reads from the release store: a source is one store lookup by name,
 * while a data file is tried under each module in the manifest.
 */
#include "app/lua_res_loader.h"

#include "common/errors.h"
#include "resources/secure_asset_store.h"

namespace roomshell {

std::optional<common::Bytes> LuaResLoader::ReadFile(const std::string& fileName) {
  return SecureAssetStore::ReadLua(fileName);
}

std::string LuaResLoader::MissingText(const std::string& fileName) const {
  return std::string(SecureAssetStore::kLuaMissing) + ": " + WithLuaExtension(fileName);
}

std::optional<common::Bytes> LuaResLoader::ReadDataFile(const std::string& fileName) {
  const auto& manifest = SecureAssetStore::Manifest();
  // Without a manifest there are no modules to search, so the caller gets the same empty result as
  // for an absent file.
  if (!manifest) return std::nullopt;
  std::optional<common::Bytes> found;
  std::string owner;
  for (const auto& [path, module] : manifest->Modules) {
    std::optional<common::Bytes> bytes = SecureAssetStore::ReadResource(path + "/" + fileName);
    if (!bytes) continue;
    // The loop goes on after a hit to notice a second holder: if modules a and b both have the
    // file, a's bytes are kept first and b's then throw.
    if (found)
      throw common::InvalidDataException(fileName + " is in both " + owner + " and " + path);
    found = std::move(bytes);
    owner = path;
  }
  return found;
}

}  // namespace roomshell
