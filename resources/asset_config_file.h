// The file format of "asset_config.bytes", the asset configuration every
// module carries. All integers big-endian (the network byte buffer's
// encoding):
//   count    int32   number of records; 0 or less means none
//   records  count x { Name, Path, PackPath }
// each string an unsigned 16-bit byte length and that many bytes of UTF-8,
// no terminator. Bytes after the last record are ignored.
//
// The resource manager reads the file record by record itself (a bad record
// stops it after the good ones before it); Write is for the release tool.
#pragma once

#include <vector>

#include "common/encoding.h"
#include "resources/asset_config.h"

namespace nimbra::host {

class AssetConfigFile {
 public:
  static constexpr const char* kFileName = "asset_config.bytes";

  // Throws OverflowException for a string longer than 65535 UTF-8 bytes.
  static common::Bytes Write(const std::vector<AssetConfig>& records);

  AssetConfigFile() = delete;
};

}  // namespace nimbra::host
