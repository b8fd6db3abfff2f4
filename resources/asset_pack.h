// AssetPack: the resource manager's bookkeeping for one bundle. AssetList
// holds every configured asset of the bundle in the order the configuration
// files listed them (several files may add to one pack); AlreadyNum counts
// the loads made from it since the count was last reset, and the bundle is
// closed once it reaches the size of AssetList.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "resources/asset_config.h"

namespace nimbra::host {

class AssetPack {
 public:
  std::vector<std::shared_ptr<AssetConfig>> AssetList;
  int32_t AlreadyNum = 0;
};

}  // namespace nimbra::host
