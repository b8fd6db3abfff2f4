// Asset bundles and asset configuration in a module source folder, for
// roomshell-release's `bundle` and `build` commands and development mode.
//
// Convention (docs/asset-bundles.md): every subfolder of a module's
// "assets/" folder is one bundle.
//   assets/<bundle>/<file>   an asset of bundle <bundle>, named <file> (its
//                            path relative to the bundle folder)
//   assets/<bundle>/bundle.json   optional settings, not an asset:
//       {"preload_audio": false,              clips load their samples on
//                                              demand (default true)
//        "paths": {"<file>": "<logical path>"}}   logical paths other than
//                                              the default
// The kind of an asset follows its extension: .wav audio clip, .png .jpg
// .jpeg texture, .prefab prefab (a JSON object tree), .ttf .otf .fnt font,
// anything else a text asset. Names beginning with "." are skipped.
//
// A module at <module path> gets the resources <module path>:
//   <module path>/bundles/<bundle>.bundle   each bundle
//   <module path>/asset_config.bytes        one record per asset: its name,
//       its logical path (default <module path>/<bundle>/<file>) and the
//       bundle's store path; sorted by bundle, then name
// A module without assets/ gets no configuration file. Files directly in
// assets/ are an error, as is a logical path used twice.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "engine/asset_bundle_assets.h"
#include "layout/module_layout.h"
#include "resources/asset_config.h"

namespace roomshell::release {

struct BundleListing {
  std::string name;
  engine::AssetType type;
  size_t bytes;
  std::string path;  // logical path
};

struct FolderBundle {
  common::Bytes bytes;
  std::vector<BundleListing> entries;
};

// The kind of asset a file of this name becomes.
engine::AssetType AssetTypeForFile(const std::string& name);

// Builds the bundle of one bundle folder; `logical_prefix` + "/" + name is
// the default logical path of its assets. Throws InvalidDataException naming
// the file that does not decode or the setting that is wrong.
FolderBundle BuildFolderBundle(const std::filesystem::path& folder,
                               const std::string& logical_prefix);

// The layout rule that owns "assets/".
LayoutRule AssetLayoutRule();

}  // namespace roomshell::release
