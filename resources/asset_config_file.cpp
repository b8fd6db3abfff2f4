/*
 * Writes records in the field order the resource manager reads them back, checking the number of
 * records first because a wrapped int32 count could turn negative and read as an empty file.
 */
#include "resources/asset_config_file.h"

#include <limits>

#include "common/errors.h"
#include "net/byte_array.h"

namespace nimbra::host {

common::Bytes AssetConfigFile::Write(const std::vector<AssetConfig>& records) {
  if (records.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw common::OverflowException("Too many asset records");
  nimbra::client::ByteArray out;
  out.writeInt(static_cast<int32_t>(records.size()));
  for (const AssetConfig& r : records) {
    out.writeString(r.Name);
    out.writeString(r.Path);
    out.writeString(r.PackPath);
  }
  return out.takeBytes();
}

}  // namespace nimbra::host
