// AssetConfig: where one configured asset lives. A module's
// "asset_config.bytes" lists one record per asset (asset_config_file.h);
// the resource manager keys them by Path, the logical name callers load by.
#pragma once

#include <string>

namespace nimbra::host {

class AssetConfig {
 public:
  std::string Name;      // the asset's name inside its bundle
  std::string Path;      // logical path, unique across every configuration read
  std::string PackPath;  // store path of the bundle (SecureAssetStore::ReadResource)
};

}  // namespace nimbra::host
