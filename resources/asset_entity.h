// AssetEntity: one resident asset of the resource manager. Obj is none when
// the bundle held no asset of the requested name and type; GroupName none
// or empty means no group (none and empty are still different names when a
// load compares them).
#pragma once

#include <optional>
#include <string>

#include "engine/asset_bundle_assets.h"

namespace nimbra::host {

class AssetEntity {
 public:
  std::string Path;
  std::string PackPath;
  engine::AssetObject Obj;
  std::optional<std::string> GroupName;
};

}  // namespace nimbra::host
