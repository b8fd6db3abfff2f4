#include "app/lua_res_loader.h"

#include "resources/secure_asset_store.h"

std::optional<common::Bytes> LuaResLoader::ReadFile(const std::string& fileName) {
  return SecureAssetStore::ReadLua(fileName);
}

std::string LuaResLoader::MissingText(const std::string& fileName) const {
  return std::string(SecureAssetStore::kLuaMissing) + ": " + WithLuaExtension(fileName);
}
