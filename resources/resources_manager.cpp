/*
 * Resolves a logical path in two stages: first among the entities already resident, then through
 * the registered configuration, whose bundle is opened from store bytes and asked for the object.
 * The static maps form one shared state: ReadAssetConfig fills configurations and packs and must
 * run before a path can load, while loads add entities, group lists and open bundles. Unloading
 * undoes those additions but keeps the configuration, which DestroyAll alone clears. The UI
 * loaders near the end wrap the typed loads and turn exceptions into empty results.
 */
#include "resources/resources_manager.h"

#include <algorithm>
#include <utility>

#include "engine/asset_memory.h"
#include "engine/audio_clip.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "engine/texture.h"
#include "lua/lua_logger.h"
#include "net/byte_array.h"
#include "resources/asset_config_file.h"
#include "resources/secure_asset_store.h"
#include "ui/font_cache.h"
#include "ui/package.h"

namespace nimbra::host {
namespace {

// Both forms of "no group" stay out of _groupMap, because adding, removing and unloading by group
// all test this first.
bool HasGroup(const ResourcesManager::Group& group) { return group && !group->empty(); }

// A clip whose samples are loaded by hand rather than with the clip.
std::shared_ptr<engine::AudioClip> LazyClip(const engine::AssetObject& object) {
  auto clip = object.As<engine::AudioClip>();
  return clip && !clip->preloadAudioData() ? clip : nullptr;
}

// A clip that is still loading, or whose load failed, does not count, so UnloadObject leaves its
// samples alone.
bool AudioDataLoaded(const engine::AudioClip& clip) {
  return clip.loadState() == engine::AudioDataLoadState::Loaded;
}

}  // namespace

const std::string& ResourcesManager::RES_PATH() {
  // The platform word the class started with, whatever OS_Dir says by now.
  static const std::string path = engine::Paths::persistentDataPath() + "/" + kStartOSDir + "/";
  return path;
}

// The first call also fixes RES_PATH, so both paths stem from the same persistent data path: with
// "/data" they are "/data/Android/" and "/data/Android/Pack/".
const std::string& ResourcesManager::PACK_PATH() {
  static const std::string path = RES_PATH() + "Pack/";
  return path;
}

void ResourcesManager::ReadAssetConfig(std::string_view base_path) {
  if (_config_load_map.contains(base_path)) return;
  std::optional<common::Bytes> bytes = roomshell::SecureAssetStore::ReadResource(
      std::string(base_path) + "/" + AssetConfigFile::kFileName);
  // The base path is not marked as read here, so a later call tries the store again.
  if (!bytes) return;
  nimbra::client::ByteArray reader(std::move(*bytes));
  int32_t count = reader.readInt();
  for (int32_t i = 0; i < count; ++i) {
    auto config = std::make_shared<AssetConfig>();
    config->Name = reader.readString();
    config->Path = reader.readString();
    config->PackPath = reader.readString();
    // Tested before the pack is touched: a duplicate must not lengthen AssetList, since the list's
    // size decides when the bundle closes.
    if (_assetConfigMapByPath.contains(config->Path)) {
      lua::Logger::LogError(config->Path);
      return;
    }
    _assetConfigMapByPath.emplace(config->Path, config);
    // The first record naming a bundle creates a null entry, which is filled at once; later
    // records, from other modules too, append to the same pack.
    auto& pack = _packMap[config->PackPath];
    if (!pack) pack = std::make_shared<AssetPack>();
    pack->AssetList.push_back(config);
  }
  // Reached only after a complete read, including one with a count of 0 or less. A duplicate path
  // or an exception from the reader leaves the base path unmarked.
  _config_load_map.emplace(std::string(base_path), true);
}

engine::AssetObject ResourcesManager::LoadObject(std::string_view path, Type type) {
  // Passing none is a regrouping, not a neutral request: a resident asset that belonged to a group
  // leaves it here, and a later UnLoadGroup of that group no longer drops it.
  return LoadObjectByGroup(path, type, std::nullopt);
}

engine::AssetObject ResourcesManager::LoadObjectByGroup(std::string_view path, Type type,
                                                        const Group& groupName) {
  if (auto it = _resMap.find(path); it != _resMap.end()) {
    const std::shared_ptr<AssetEntity>& entity = it->second;
    if (entity->GroupName != groupName) {
      // Must come before the assignment, because the removal finds the old list through the
      // entity's current GroupName.
      __RemoveByGroup(*entity);
      entity->GroupName = groupName;
      __AddByGroup(entity);
    }
    return entity->Obj;
  }
  auto config = _assetConfigMapByPath.find(path);
  if (config == _assetConfigMapByPath.end()) return {};
  return __LoadObject(groupName, config->second, type);
}

engine::AssetObject ResourcesManager::__LoadObject(const Group& groupName,
                                                   const std::shared_ptr<AssetConfig>& config,
                                                   Type type) {
  std::shared_ptr<engine::AssetBundle> bundle;
  if (auto open = _bundleMap.find(config->PackPath); open != _bundleMap.end()) {
    bundle = open->second;
  } else {
    if (std::optional<common::Bytes> bytes =
            roomshell::SecureAssetStore::ReadResource(config->PackPath))
      bundle = engine::AssetBundle::LoadFromMemory(std::move(*bytes));
    // Thrown before any map is changed, so a failed open leaves no trace and the next load of the
    // path tries again.
    if (!bundle) throw common::Exception(config->PackPath + " Not Find! ");
    _bundleMap.emplace(config->PackPath, bundle);
  }
  engine::AssetObject object = bundle->LoadAsset(config->Name, type);
  // Such a clip arrives without its samples, so they are requested here; UnloadObject is the
  // counterpart that releases them.
  if (auto clip = LazyClip(object)) clip->LoadAudioData();

  auto entity = std::make_shared<AssetEntity>();
  entity->Obj = object;
  entity->Path = config->Path;
  entity->GroupName = groupName;
  entity->PackPath = config->PackPath;
  __AddByGroup(entity);

  // The entry exists for every registered configuration: ReadAssetConfig adds the pack right after
  // the path, and DestroyAll clears both maps together.
  const std::shared_ptr<AssetPack>& pack = _packMap.at(config->PackPath);
  ++pack->AlreadyNum;
  // With three configured assets the third load closes the bundle. UnLoadGroup does not reset the
  // count, so a reload after it can make the count 4; the comparison still holds and the reopened
  // bundle closes after that one load, where an equality test would miss it.
  if (static_cast<size_t>(pack->AlreadyNum) >= pack->AssetList.size()) {
    // False keeps the objects already loaded from the bundle alive, among them the one about to be
    // returned.
    bundle->Unload(false);
    _bundleMap.erase(config->PackPath);
  }
  _resMap.emplace(config->Path, entity);
  return object;
}

void ResourcesManager::__AddByGroup(const std::shared_ptr<AssetEntity>& entity) {
  if (!HasGroup(entity->GroupName)) return;
  _groupMap[*entity->GroupName].push_back(entity);
}

void ResourcesManager::__RemoveByGroup(const AssetEntity& entity) {
  if (!HasGroup(entity.GroupName)) return;
  auto group = _groupMap.find(*entity.GroupName);
  if (group == _groupMap.end()) return;
  auto& members = group->second;
  // Matching by path is enough because _resMap keeps one entity per path. A list that becomes
  // empty stays in _groupMap.
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const auto& member) { return member->Path == entity.Path; });
  if (it != members.end()) members.erase(it);
}

void ResourcesManager::UnLoadBundle(std::string_view packPath) {
  auto it = _bundleMap.find(packPath);
  if (it == _bundleMap.end()) return;
  it->second->Unload(false);
  _bundleMap.erase(it);
}

void ResourcesManager::UnloadObject(const AssetEntity& entity, bool audio_data) {
  if (!entity.Obj) return;  // absent from its bundle: nothing to ask the engine for
  if (audio_data) {
    // The samples go first, while the clip itself is still loaded.
    if (auto clip = LazyClip(entity.Obj); clip && AudioDataLoaded(*clip)) clip->UnloadAudioData();
  }
  entity.Obj.Unload();
}

void ResourcesManager::UnLoad(std::string_view path) {
  auto it = _resMap.find(path);
  if (it == _resMap.end()) return;
  // This handle keeps the entity alive past the erase below; its path and group name are still
  // needed afterwards.
  std::shared_ptr<AssetEntity> entity = it->second;
  UnloadObject(*entity, /*audio_data=*/true);
  _resMap.erase(it);
  __RemoveByGroup(*entity);

  auto config = _assetConfigMapByPath.find(entity->Path);
  if (config == _assetConfigMapByPath.end()) return;
  const std::string& packPath = config->second->PackPath;
  auto pack = _packMap.find(packPath);
  if (pack == _packMap.end()) return;
  // Every resident asset of the pack is dropped below, so counting towards closing the bundle
  // starts over.
  pack->second->AlreadyNum = 0;
  for (const std::shared_ptr<AssetConfig>& sibling : pack->second->AssetList) {
    if (sibling->Path == entity->Path) continue;
    auto resident = _resMap.find(sibling->Path);
    if (resident == _resMap.end()) continue;
    std::shared_ptr<AssetEntity> other = resident->second;
    // Siblings skip the audio step, which is taken only for the asset named by the caller.
    UnloadObject(*other, /*audio_data=*/false);
    __RemoveByGroup(*other);
    _resMap.erase(resident);
  }
  UnLoadBundle(packPath);
}

void ResourcesManager::UnLoadGroup(const Group& groupName) {
  if (!HasGroup(groupName)) return;
  auto group = _groupMap.find(*groupName);
  if (group == _groupMap.end()) return;
  // The list is emptied: every member is unloaded exactly once, and an asset
  // loaded into the group again joins it anew.
  std::vector<std::shared_ptr<AssetEntity>> members = std::move(group->second);
  _groupMap.erase(group);
  for (const std::shared_ptr<AssetEntity>& member : members) {
    UnloadObject(*member, /*audio_data=*/true);
    // Erases the cache entry only if it still holds this very entity, so another entity resident
    // under the same path would survive.
    if (auto resident = _resMap.find(member->Path);
        resident != _resMap.end() && resident->second == member)
      _resMap.erase(resident);
    // The first member of a bundle closes it and later ones find nothing open. Unlike UnLoad,
    // assets of that bundle outside the group stay resident.
    if (!member->PackPath.empty()) UnLoadBundle(member->PackPath);
  }
}

void ResourcesManager::DestroyAll() {
  for (const auto& [path, entity] : _resMap) UnloadObject(*entity, /*audio_data=*/false);
  // True takes the bundle's objects along, unlike the closings elsewhere, which keep them.
  for (const auto& [packPath, bundle] : _bundleMap) bundle->Unload(true);
  _assetConfigMapByPath.clear();
  _packMap.clear();
  // Has to be cleared along with the configurations: a mark left behind would make ReadAssetConfig
  // return early and its paths would load as none.
  _config_load_map.clear();
  _bundleMap.clear();
  _resMap.clear();
  _groupMap.clear();
  // What only unreachable script values still held goes now.
  engine::AssetMemory::UnloadUnusedAssets();
}

// The UI toolkit falls back to its built-in copies when nothing comes back,
// so a release whose configuration or bundle for a UI file is broken logs a
// warning and leaves the screens to those copies instead of failing them.
std::optional<common::Bytes> ResourcesManager::LoadUiPackageBytes(std::string_view name) {
  try {
    auto text = LoadObject<engine::TextAsset>(name);
    // A cached handle can outlast the asset's own content, so an unloaded asset is treated like a
    // missing one.
    if (!text || text->IsUnloaded()) return std::nullopt;
    return text->bytes();
  } catch (const std::exception& e) {
    engine::Log::Warning("[ResourcesManager] UI package " + std::string(name) +
                         " not loaded: " + common::ErrorTypeName(e) + ": " + e.what());
    return std::nullopt;
  }
}

std::shared_ptr<engine::Font> ResourcesManager::LoadUiFont(std::string_view name) {
  try {
    auto font = LoadObject<engine::Font>(name);
    if (font && font->IsUnloaded()) return nullptr;
    return font;
  } catch (const std::exception& e) {
    engine::Log::Warning("[ResourcesManager] font " + std::string(name) +
                         " not loaded: " + common::ErrorTypeName(e) + ": " + e.what());
    return nullptr;
  }
}

std::shared_ptr<const engine::Texture> ResourcesManager::LoadUiImage(std::string_view path) {
  try {
    auto asset = LoadObject<engine::TextureAsset>(path);
    if (!asset || asset->IsUnloaded()) return nullptr;
    return engine::Texture::FromImage(asset->image());
  } catch (const std::exception& e) {
    engine::Log::Warning("[ResourcesManager] UI image " + std::string(path) +
                         " not loaded: " + common::ErrorTypeName(e) + ": " + e.what());
    return nullptr;
  }
}

void ResourcesManager::InstallUiLoaders() {
  ui::Package::SetResourceLoader([](const std::string& name) -> std::optional<std::string> {
    std::optional<common::Bytes> bytes = LoadUiPackageBytes(name);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  });
  ui::Package::SetImageLoader([](const std::string& path) { return LoadUiImage(path); });
  // Unloading a package also drops every other resident asset of its bundle. A name that is not
  // resident, as when the toolkit used its built-in copy, does nothing.
  ui::Package::SetUnloadHook([](const std::string& name) { UnLoad(name); });
  ui::FontCache::SetFontLoader([](const std::string& name) -> std::shared_ptr<const ui::Font> {
    std::shared_ptr<engine::Font> font = LoadUiFont(name);
    if (!font) return nullptr;
    return std::make_shared<const ui::Font>(ui::Font{font->name(), font->bytes()});
  });
}

// The pointer is borrowed from the map and stays valid until DestroyAll, since single records are
// never removed.
const AssetConfig* ResourcesManager::GetAssetConfig(std::string_view assetPath) {
  auto it = _assetConfigMapByPath.find(assetPath);
  return it == _assetConfigMapByPath.end() ? nullptr : it->second.get();
}

const AssetPack* ResourcesManager::GetAssetPack(const AssetConfig& config) {
  auto it = _packMap.find(config.PackPath);
  return it == _packMap.end() ? nullptr : it->second.get();
}

// Paths come in the order they joined, a regrouped asset last; an unknown group and an emptied one
// both give an empty list.
std::vector<std::string> ResourcesManager::GroupMembers(std::string_view groupName) {
  std::vector<std::string> out;
  if (auto it = _groupMap.find(groupName); it != _groupMap.end())
    for (const auto& member : it->second) out.push_back(member->Path);
  return out;
}

}  // namespace nimbra::host
