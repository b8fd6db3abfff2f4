/*
 * Packs a module's assets/ folder into one bundle per subfolder, plus a configuration that says
 * which bundle holds each logical path. The rule from AssetLayoutRule walks the subfolders and
 * calls BuildFolderBundle for each, which applies the optional bundle.json, chooses asset types by
 * extension and returns the bytes with a listing. The rule gathers the listings, refuses a logical
 * path used twice and writes the configuration last. Folders and files are sorted first, so the
 * order of the output does not depend on the file system.
 */
#include "layout/asset_layout.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/json.h"
#include "engine/asset_bundle.h"
#include "resources/asset_config_file.h"

namespace roomshell::release {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsFile = "bundle.json";

// `paths` maps an asset's name, relative to its bundle folder, to the logical path that replaces
// the default one.
struct BundleSettings {
  bool preload_audio = true;
  std::map<std::string, std::string> paths;
};

[[noreturn]] void Bad(const fs::path& where, const std::string& why) {
  throw common::InvalidDataException(where.string() + ": " + why);
}

// Without a bundle.json the defaults apply. Keys other than the two read here are ignored, and
// whether the names in "paths" exist is left to BuildFolderBundle, which knows the files.
BundleSettings ReadSettings(const fs::path& folder) {
  BundleSettings settings;
  fs::path file = folder / kSettingsFile;
  if (!fs::exists(file)) return settings;
  common::Json doc = common::Json::Parse(common::ReadFile(file));
  if (!doc.IsObject()) Bad(file, "not a JSON object");
  if (const common::Json* preload = doc.Find("preload_audio")) {
    if (!preload->IsBool()) Bad(file, "\"preload_audio\" must be true or false");
    settings.preload_audio = preload->AsBool();
  }
  if (const common::Json* paths = doc.Find("paths")) {
    if (!paths->IsObject()) Bad(file, "\"paths\" must be an object");
    for (const auto& [name, path] : paths->AsObject()) {
      if (!path.IsString() || path.AsString().empty())
        Bad(file, "the logical path of " + name + " must be a non-empty string");
      settings.paths[name] = path.AsString();
    }
  }
  return settings;
}

// Regular files below `root`, by name relative to it, skipping "." names.
std::vector<std::pair<std::string, fs::path>> FilesOf(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with(".")) {
      // Skipping the entry alone would still descend into it, and a file such as ".cache/a.png"
      // has no dot in its own name to stop it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // The generic form uses forward slashes on every platform, so asset names such as
    // "icons/a.png" come out the same everywhere.
    if (it->is_regular_file())
      files.emplace_back(fs::relative(it->path(), root).generic_string(), it->path());
  }
  // Directory iteration has no specified order.
  std::sort(files.begin(), files.end());
  return files;
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Only the last extension counts, in any case: "A.WAV" is audio, "a.wav.txt" is text. Unknown or
// missing extensions fall back to TextAsset.
engine::AssetType AssetTypeForFile(const std::string& name) {
  std::string ext = Lower(fs::path(name).extension().string());
  if (ext == ".wav") return engine::AssetType::AudioClip;
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") return engine::AssetType::Texture;
  if (ext == ".prefab") return engine::AssetType::Prefab;
  if (ext == ".ttf" || ext == ".otf" || ext == ".fnt") return engine::AssetType::Font;
  return engine::AssetType::TextAsset;
}

FolderBundle BuildFolderBundle(const fs::path& folder, const std::string& logical_prefix) {
  if (!fs::is_directory(folder)) Bad(folder, "not a folder");
  BundleSettings settings = ReadSettings(folder);
  engine::AssetBundleWriter writer;
  FolderBundle out;
  std::set<std::string> named;
  for (auto& [name, file] : FilesOf(folder)) {
    // Compares the whole relative name, so only the bundle.json at the top is left out;
    // "sub/bundle.json" is packed like any other file.
    if (name == kSettingsFile) continue;
    engine::AssetType type = AssetTypeForFile(name);
    std::string text = common::ReadFile(file);
    uint8_t flags = type == engine::AssetType::AudioClip && settings.preload_audio
                        ? engine::AssetBundle::kFlagPreloadAudioData
                        : 0;
    writer.Add(name, type, common::Bytes(text.begin(), text.end()), flags);
    auto custom = settings.paths.find(name);
    // With the prefix "lobby/ui", "icons/a.png" gets "lobby/ui/icons/a.png" unless bundle.json
    // names another path, which is used as it stands, without the prefix.
    std::string path =
        custom != settings.paths.end() ? custom->second : logical_prefix + "/" + name;
    named.insert(name);
    out.entries.push_back({name, type, text.size(), path});
  }
  // Runs after the loop, once the packed names are known, so a misspelt name in "paths" is an
  // error rather than a setting without effect.
  for (const auto& [name, path] : settings.paths)
    if (!named.contains(name)) Bad(folder / kSettingsFile, "no asset named " + name);
  out.bytes = writer.Finish();
  return out;
}

LayoutRule AssetLayoutRule() {
  return {"assets", [](const ModuleDescription& module, const fs::path& root, ModuleContent& out) {
            std::vector<nimbra::host::AssetConfig> records;
            // Lives outside the loop over bundles, so a logical path must be unique in the whole
            // module, not just in its bundle.
            std::set<std::string> paths;
            std::vector<std::pair<std::string, fs::path>> bundles;
            // A module without assets/ has no configuration at all, which the
            // resource manager reads as nothing to register.
            if (!fs::exists(root)) return;
            if (!fs::is_directory(root)) Bad(root, "assets must be a folder");
            for (const auto& entry : fs::directory_iterator(root)) {
              std::string leaf = entry.path().filename().string();
              if (leaf.starts_with(".")) continue;
              if (!entry.is_directory())
                Bad(entry.path(), "files in assets/ must be inside a bundle folder");
              bundles.emplace_back(leaf, entry.path());
            }
            std::sort(bundles.begin(), bundles.end());
            for (const auto& [bundle, folder] : bundles) {
              // For module "lobby" and folder "ui", logical paths start with "lobby/ui/" and the
              // pack is "lobby/bundles/ui.bundle".
              FolderBundle built = BuildFolderBundle(folder, module.path + "/" + bundle);
              std::string pack_path = module.path + "/bundles/" + bundle + ".bundle";
              for (const BundleListing& e : built.entries) {
                if (!paths.insert(e.path).second) Bad(folder, "logical path used twice: " + e.path);
                // The record carries the same pack path under which the bundle is stored below;
                // the two must stay equal for the asset to be found.
                records.push_back({e.name, e.path, pack_path});
              }
              out.resources.push_back({pack_path, std::move(built.bytes)});
            }
            // Written after the loop, when the records of all bundles are in. An assets/ folder
            // without bundles still gets a configuration, with no records.
            out.resources.push_back({module.path + "/" + nimbra::host::AssetConfigFile::kFileName,
                                     nimbra::host::AssetConfigFile::Write(records)});
          }};
}

}  // namespace roomshell::release
