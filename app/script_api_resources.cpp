// nimbra.host.ResourcesManager: assets by logical path and group. Lua names
// the asset type by its name ("AudioClip", "Texture" or "Texture2D",
// "TextAsset", "Prefab" or "GameObject", "Font", "Object"); a load returns
// the asset (script_api_values.h) or nil.
#include <optional>
#include <string>

#include "app/script_api.h"
#include "app/script_api_values.h"
#include "common/errors.h"
#include "lua/lua_class.h"
#include "resources/resources_manager.h"

namespace roomshell {

namespace {

using nimbra::host::ResourcesManager;

engine::AssetType TypeNamed(const std::string& name) {
  std::optional<engine::AssetType> type = engine::AssetTypeFromName(name);
  if (!type) throw common::ArgumentException("unknown asset type " + name);
  return *type;
}

}  // namespace

void ScriptApi::BindResources(lua::LuaState& state) {
  using Group = ResourcesManager::Group;
  lua::Class<ResourcesManager>(state, "nimbra.host.ResourcesManager")
      .Static("LoadObject",
              [](const std::string& path, const std::string& type) {
                return ResourcesManager::LoadObject(path, TypeNamed(type));
              })
      .Static("LoadObject",
              [](const std::string& path) {
                return ResourcesManager::LoadObject(path, engine::AssetType::Object);
              })
      .Static("LoadObjectByGroup",
              [](const std::string& path, const std::string& type, const Group& groupName) {
                return ResourcesManager::LoadObjectByGroup(path, TypeNamed(type), groupName);
              })
      .Static("UnLoad", [](const std::string& path) { ResourcesManager::UnLoad(path); })
      .Static("UnLoadGroup",
              [](const Group& groupName) { ResourcesManager::UnLoadGroup(groupName); })
      .Static("DestroyAll", &ResourcesManager::DestroyAll)
      .Static("ReadAssetConfig",
              [](const std::string& base_path) { ResourcesManager::ReadAssetConfig(base_path); })
      .StaticField("OS_Dir", &ResourcesManager::OS_Dir);
}

}  // namespace roomshell
