// ResourcesManager: turns logical asset paths (a sound, a template object, a
// UI package file) into engine objects. Assets live in asset bundles, which
// are files inside the authenticated module packages of SecureAssetStore and
// are opened from memory, never from a loose file. Each module's
// "asset_config.bytes" says which asset lives in which bundle; it is read
// once per module base path (ReadAssetConfig).
//
// A bundle opens at the first load that needs it and closes (keeping its
// objects) once every configured asset of it has been loaded, at UnLoad of
// any of its assets, when UnLoadGroup reaches one of its members, or at
// DestroyAll. Resident assets are cached by path: a second load is one map
// lookup and does not check the type again. Loads may carry a group name so
// that a scene's or a feature's assets can be dropped together.
//
// Failures: an unknown path loads as none, silently. Bundle bytes the store
// does not have or the engine cannot open raise "<PackPath> Not Find! ". An
// asset its bundle does not hold loads as none and stays resident as none.
// A duplicate logical path in a configuration is logged as an error and ends
// that read (records before it stay). Unsafe store paths raise the store's
// error; a truncated configuration raises the byte buffer's.
//
// Callers: music and sound playback, the template copy of the game
// utilities, start-up (ReadAssetConfig per module, DestroyAll on reset), Lua,
// and the UI toolkit's package and font loaders (UiPackageLoader below).
//
// Static, main thread only. Objects and bundles belong to the engine; the
// manager holds handles.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "engine/asset_bundle.h"
#include "engine/texture.h"
#include "resources/asset_config.h"
#include "resources/asset_entity.h"
#include "resources/asset_pack.h"

namespace nimbra::host {

class ResourcesManager {
 public:
  using Type = engine::AssetType;
  using Group = std::optional<std::string>;

  // The platform word used in manifests, channel paths and local folders.
  static constexpr const char* kStartOSDir = "Android";
  static inline std::string OS_Dir = kStartOSDir;
  // "<persistent data>/<OS_Dir as the class started>/" and RES_PATH +
  // "Pack/": fixed when the class starts, so no change of OS_Dir, before or
  // after their first read, changes them. The persistent data path is the
  // engine's at the first read.
  static const std::string& RES_PATH();
  static const std::string& PACK_PATH();

  // Registers the configuration of one module (base_path + "/asset_config.bytes"
  // in the store). Once per base path; a missing file leaves it unread.
  static void ReadAssetConfig(std::string_view base_path);

  static engine::AssetObject LoadObject(std::string_view path, Type type);
  static engine::AssetObject LoadObjectByGroup(std::string_view path, Type type,
                                               const Group& groupName);

  // Typed forms: none stays none; a resident object of another kind throws
  // InvalidCastException.
  template <engine::AssetKind T>
  static std::shared_ptr<T> LoadObject(std::string_view path) {
    return Typed<T>(LoadObject(path, engine::AssetTraits<T>::kType), path);
  }
  template <engine::AssetKind T>
  static std::shared_ptr<T> LoadObjectByGroup(std::string_view path, const Group& groupName) {
    return Typed<T>(LoadObjectByGroup(path, engine::AssetTraits<T>::kType, groupName), path);
  }

  // Unloads the asset and every other resident asset of its bundle, resets
  // the bundle's load count and closes it.
  static void UnLoad(std::string_view path);
  // Unloads every asset loaded into the group since its last UnLoadGroup.
  static void UnLoadGroup(const Group& groupName);
  // Unloads everything, forgets every configuration, and then has the
  // engine unload all unused assets (engine/asset_memory.h).
  static void DestroyAll();

  // The UI toolkit's first source: the bytes of the text asset `name` (a
  // package file such as "base/embed/ui/Hotupdate_fui.bytes"), or none so
  // that the toolkit falls back to its built-in resources.
  static std::optional<common::Bytes> LoadUiPackageBytes(std::string_view name);
  // The font `name` for the UI toolkit's dynamic font loader, or none.
  static std::shared_ptr<engine::Font> LoadUiFont(std::string_view name);
  // The texture asset `path` as a picture for the UI's `image` style
  // property, or null.
  static std::shared_ptr<const engine::Texture> LoadUiImage(std::string_view path);
  // Makes this manager the UI toolkit's first source: its package resource
  // loader (LoadUiPackageBytes), its image loader (LoadUiImage), its package
  // unload hook (UnLoad of the package's "_fui.bytes" name) and its font
  // loader (LoadUiFont). Called
  // once by the application host at start.
  static void InstallUiLoaders();

  // Introspection for diagnostics and tests.
  static const AssetConfig* GetAssetConfig(std::string_view assetPath);
  static const AssetPack* GetAssetPack(const AssetConfig& config);
  static bool IsResident(std::string_view path) { return _resMap.contains(path); }
  static bool IsBundleOpen(std::string_view packPath) { return _bundleMap.contains(packPath); }
  static std::vector<std::string> GroupMembers(std::string_view groupName);

  ResourcesManager() = delete;

 private:
  template <engine::AssetKind T>
  static std::shared_ptr<T> Typed(const engine::AssetObject& object, std::string_view path) {
    if (!object) return nullptr;
    if (!object.Is<T>())
      throw common::InvalidCastException(
          "Unable to cast object of type '" + std::string(engine::AssetTypeName(object.type())) +
          "' to type '" + engine::AssetTypeName(engine::AssetTraits<T>::kType) + "' (" +
          std::string(path) + ")");
    return object.As<T>();
  }

  static engine::AssetObject __LoadObject(const Group& groupName,
                                          const std::shared_ptr<AssetConfig>& config, Type type);
  static void __AddByGroup(const std::shared_ptr<AssetEntity>& entity);
  static void __RemoveByGroup(const AssetEntity& entity);
  static void UnLoadBundle(std::string_view packPath);
  // The engine's unload of one asset, with the audio-data step first when
  // `audio_data` is set.
  static void UnloadObject(const AssetEntity& entity, bool audio_data);

  static inline std::map<std::string, std::shared_ptr<AssetConfig>, std::less<>>
      _assetConfigMapByPath;
  static inline std::map<std::string, std::shared_ptr<AssetPack>, std::less<>> _packMap;
  static inline std::map<std::string, std::shared_ptr<AssetEntity>, std::less<>> _resMap;
  static inline std::map<std::string, std::shared_ptr<engine::AssetBundle>, std::less<>> _bundleMap;
  static inline std::map<std::string, bool, std::less<>> _config_load_map;
  static inline std::map<std::string, std::vector<std::shared_ptr<AssetEntity>>, std::less<>>
      _groupMap;
};

}  // namespace nimbra::host
