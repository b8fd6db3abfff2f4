// AssetBundle: typed, named assets packed into one byte string of our own
// format (docs/asset-bundles.md), opened from memory and never from a loose
// file. The shell's resource manager opens bundles from the bytes the secure
// store returns; roomshell-release writes them (AssetBundleWriter).
//
// Layout, all integers little-endian:
//   magic "RSBUNDLE" (8 bytes), version u16 = 1, reserved u16 = 0,
//   entry count u32 (at most kMaxEntries), then per entry:
//     type u8 (AssetType 1..5), flags u8, name length u16 (>= 1),
//     name (UTF-8), offset u32, length u32
//   then the entry data. Offsets count from the first byte of the bundle;
//   regions lie after the table, inside the bundle, in table order and
//   without overlapping. Names are unique (ordinal).
//   Entry data: an audio clip is a WAV file, a texture a PNG or JPEG file, a
//   prefab a JSON object tree, a text asset and a font their file's bytes.
//   Flag kFlagPreloadAudioData (audio clips only) says whether the clip's
//   samples are decoded as it loads or only on LoadAudioData.
//
// LoadFromMemory checks the whole table and returns null, with a warning in
// the log saying why, for bytes that are not a well-formed bundle. Entry
// data is decoded only by LoadAsset; data that does not decode logs an error
// and loads as none. Loading a name twice returns the same object.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "engine/asset_bundle_assets.h"

namespace engine {

class AssetBundle {
 public:
  static constexpr char kMagic[9] = "RSBUNDLE";
  static constexpr uint16_t kVersion = 1;
  static constexpr uint32_t kMaxEntries = 65535;
  static constexpr uint8_t kFlagPreloadAudioData = 0x01;

  struct Entry {
    std::string name;
    AssetType type = AssetType::TextAsset;
    uint8_t flags = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
  };

  // Takes the bytes over (no copy). Null when they are not a bundle.
  static std::shared_ptr<AssetBundle> LoadFromMemory(common::Bytes bytes);
  // The table check alone: the entries, or InvalidDataException saying why.
  static std::vector<Entry> ReadTable(std::span<const uint8_t> bytes);

  AssetBundle(const AssetBundle&) = delete;
  AssetBundle& operator=(const AssetBundle&) = delete;
  ~AssetBundle();

  const std::vector<Entry>& entries() const { return entries_; }
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  // The asset `name` when its kind is `type` (or `type` is Object); none
  // when the bundle holds no such asset, when its data does not decode, or
  // after Unload.
  AssetObject LoadAsset(std::string_view name, AssetType type);
  // Closes the bundle and drops its bytes. With unload_all_loaded_objects
  // every object loaded from it is unloaded as well; otherwise they stay
  // usable.
  void Unload(bool unload_all_loaded_objects);
  bool IsUnloaded() const { return unloaded_; }

  // Bundles open right now (not yet unloaded), for leak checks and stats.
  static int OpenCount();

 private:
  AssetBundle(common::Bytes bytes, std::vector<Entry> entries);
  const Entry* Find(std::string_view name) const;
  AssetObject Decode(const Entry& entry) const;

  common::Bytes bytes_;
  std::vector<Entry> entries_;
  std::map<std::string, size_t, std::less<>> by_name_;
  std::map<std::string, AssetObject, std::less<>> loaded_;
  bool unloaded_ = false;
};

// Builds a bundle in memory. Add checks what LoadAsset would decode (a
// clip's WAV, a texture's image, a prefab's tree), so a bundle that builds
// also loads; it throws InvalidDataException naming the entry otherwise, and
// ArgumentException for an empty, invalid or repeated name.
class AssetBundleWriter {
 public:
  void Add(std::string name, AssetType type, common::Bytes data, uint8_t flags = 0);
  size_t size() const { return entries_.size(); }
  // The bundle's bytes, entries in the order they were added.
  common::Bytes Finish() const;

 private:
  struct Pending {
    std::string name;
    AssetType type;
    uint8_t flags;
    common::Bytes data;
  };
  std::vector<Pending> entries_;
  std::map<std::string, bool, std::less<>> names_;
};

}  // namespace engine
