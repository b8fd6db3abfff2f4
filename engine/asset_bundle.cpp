/*
 * Reads and writes the bundle format. On the reading side LoadFromMemory has ReadTable check the
 * table, then hands bytes and entries to a bundle; LoadAsset looks a name up, decodes its slice on
 * first use and keeps the object in loaded_ until Unload. On the writing side Add checks and
 * queues entries, and Finish lays them out so that the offsets satisfy ReadTable. Both sides share
 * the type and flag rules, so a change to the layout has to be made in ReadTable and Finish
 * together.
 */
#include "engine/asset_bundle.h"

#include <cstring>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "engine/asset_bundle_wav.h"
#include "engine/asset_memory.h"
#include "engine/audio_clip.h"
#include "engine/log.h"

namespace engine {
namespace {

// Raised by the constructor and lowered once per bundle, by Unload or else by the destructor.
int open_bundles = 0;

// A forward cursor over the table. Every read goes through Take, which throws instead of running
// past the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t position() const { return pos_; }
  uint8_t U8() { return Take(1)[0]; }
  uint16_t U16() {
    const uint8_t* p = Take(2);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
    // more would not fit when shifted by 24.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  std::string_view Text(size_t n) {
    const uint8_t* p = Take(n);
    return {reinterpret_cast<const char*>(p), n};
  }

 private:
  const uint8_t* Take(size_t n) {
    // pos_ never passes the size, so this subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (bytes_.size() - pos_ < n) throw common::InvalidDataException("Truncated bundle table");
    const uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

void PutU16(common::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(common::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool KnownType(uint8_t t) { return t >= 1 && t <= 5; }

}  // namespace

std::vector<AssetBundle::Entry> AssetBundle::ReadTable(std::span<const uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max())
    throw common::InvalidDataException("Bundle too large");
  Reader r(bytes);
  // The size is tested first because memcmp reads eight bytes.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 8) != 0)
    throw common::InvalidDataException("Not an asset bundle");
  r.Text(8);
  if (uint16_t version = r.U16(); version != kVersion)
    throw common::InvalidDataException("Unsupported bundle version " + std::to_string(version));
  if (r.U16() != 0) throw common::InvalidDataException("Unsupported bundle flags");
  uint32_t count = r.U32();
  if (count > kMaxEntries) throw common::InvalidDataException("Too many bundle entries");
  std::vector<Entry> entries;
  // The keys are views into `bytes`, which outlives this map; the entries get their own copies of
  // the names.
  std::map<std::string_view, bool, std::less<>> seen;
  for (uint32_t i = 0; i < count; ++i) {
    Entry e;
    uint8_t type = r.U8();
    if (!KnownType(type))
      throw common::InvalidDataException("Unknown bundle entry type " + std::to_string(type));
    e.type = static_cast<AssetType>(type);
    e.flags = r.U8();
    if ((e.flags & ~kFlagPreloadAudioData) != 0 || (e.flags != 0 && e.type != AssetType::AudioClip))
      throw common::InvalidDataException("Invalid bundle entry flags");
    uint16_t name_length = r.U16();
    if (name_length == 0) throw common::InvalidDataException("Empty bundle entry name");
    std::string_view name = r.Text(name_length);
    if (!common::IsValidUtf8(name) || name.find('\0') != std::string_view::npos)
      throw common::InvalidDataException("Invalid bundle entry name");
    if (!seen.emplace(name, true).second)
      throw common::InvalidDataException("Duplicate bundle entry " + std::string(name));
    e.name = std::string(name);
    e.offset = r.U32();
    e.length = r.U32();
    entries.push_back(std::move(e));
  }
  // Entry data may start right after the table and each region at or after the end of the one
  // before. If the table ends at 32, an entry at 32 with length 10 moves the cursor to 42, and a
  // next offset of 41 is refused. Gaps are accepted.
  uint64_t cursor = r.position();
  for (const Entry& e : entries) {
    // Summed in 64 bits, since offset plus length can exceed 32 bits and would wrap to a small,
    // valid-looking end.
    uint64_t end = uint64_t{e.offset} + e.length;
    if (e.offset < cursor || end > bytes.size())
      throw common::InvalidDataException("Invalid bundle entry range: " + e.name);
    cursor = end;
  }
  return entries;
}

std::shared_ptr<AssetBundle> AssetBundle::LoadFromMemory(common::Bytes bytes) {
  std::vector<Entry> entries;
  try {
    entries = ReadTable(bytes);
  } catch (const common::Exception& e) {
    Log::Warning(std::string("[AssetBundle] cannot open bundle: ") + e.what());
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<AssetBundle>(new AssetBundle(std::move(bytes), std::move(entries)));
}

AssetBundle::AssetBundle(common::Bytes bytes, std::vector<Entry> entries)
    : bytes_(std::move(bytes)), entries_(std::move(entries)) {
  // Indexes stay valid because entries_ is not changed after construction.
  for (size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].name, i);
  ++open_bundles;
}

AssetBundle::~AssetBundle() {
  if (!unloaded_) --open_bundles;
}

int AssetBundle::OpenCount() { return open_bundles; }

const AssetBundle::Entry* AssetBundle::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

AssetObject AssetBundle::LoadAsset(std::string_view name, AssetType type) {
  if (unloaded_) {
    Log::Error("[AssetBundle] LoadAsset on an unloaded bundle: " + std::string(name));
    return {};
  }
  const Entry* entry = Find(name);
  // The type is compared before the cache is consulted, so an already loaded clip asked for as a
  // texture still yields none.
  if (!entry || (type != AssetType::Object && type != entry->type)) return {};
  if (auto it = loaded_.find(name); it != loaded_.end()) return it->second;
  AssetObject object;
  try {
    object = Decode(*entry);
  } catch (const common::Exception& e) {
    // A failure is not remembered: asking again decodes again and logs again.
    Log::Error("[AssetBundle] cannot load " + entry->name + ": " + e.what());
    return {};
  }
  loaded_.emplace(entry->name, object);
  return object;
}

AssetObject AssetBundle::Decode(const Entry& entry) const {
  std::span<const uint8_t> data(bytes_.data() + entry.offset, entry.length);
  // Assets that keep their file's bytes take this copy, so they do not depend on bytes_, which
  // Unload drops.
  common::Bytes copy(data.begin(), data.end());
  switch (entry.type) {
    case AssetType::AudioClip: {
      AssetObject clip =
          MakeWavClip(entry.name, std::move(copy), (entry.flags & kFlagPreloadAudioData) != 0);
      if (auto made = clip.As<AudioClip>()) {
        AssetMemory::Track<AudioClip>(
            made, [](const AudioClip& c) { return c.data().size() * sizeof(float); });
      }
      return clip;
    }
    case AssetType::Texture: {
      auto texture = std::make_shared<TextureAsset>(entry.name, ImagePixels::Decode(data));
      AssetMemory::Track<TextureAsset>(
          texture, [](const TextureAsset& t) { return t.image().pixels.size(); });
      return texture;
    }
    case AssetType::TextAsset: {
      auto text = std::make_shared<TextAsset>(entry.name, std::move(copy));
      AssetMemory::Track<TextAsset>(text, [](const TextAsset& t) { return t.bytes().size(); });
      return text;
    }
    case AssetType::Prefab: {
      auto prefab = std::make_shared<Prefab>(entry.name, common::Json::Parse(common::AsText(data)));
      // The tree's size is reported as its stored length, and as 0 once unloaded. The length is
      // captured by value because the callback can run after the bundle and its entry are gone.
      const size_t stored = entry.length;
      AssetMemory::Track<Prefab>(prefab,
                                 [stored](const Prefab& p) { return p.IsUnloaded() ? 0 : stored; });
      return prefab;
    }
    case AssetType::Font: {
      auto font = std::make_shared<Font>(entry.name, std::move(copy));
      AssetMemory::Track<Font>(font, [](const Font& f) { return f.bytes().size(); });
      return font;
    }
    case AssetType::Object:
      break;
  }
  throw common::InvalidDataException("Unknown asset type");
}

void AssetBundle::Unload(bool unload_all_loaded_objects) {
  if (unloaded_) return;
  // Objects must be unloaded before loaded_ is cleared, as that map is the bundle's only record of
  // what it handed out.
  if (unload_all_loaded_objects)
    for (auto& [name, object] : loaded_) object.Unload();
  loaded_.clear();
  bytes_ = {};
  unloaded_ = true;
  --open_bundles;
}

void AssetBundleWriter::Add(std::string name, AssetType type, common::Bytes data, uint8_t flags) {
  if (name.empty() || name.size() > 65535 || !common::IsValidUtf8(name) ||
      name.find('\0') != std::string::npos)
    throw common::ArgumentException("Invalid bundle entry name: " + name);
  if (names_.contains(name)) throw common::ArgumentException("Duplicate bundle entry: " + name);
  if (!KnownType(static_cast<uint8_t>(type)))
    throw common::ArgumentException("Bundle entries need a concrete asset type: " + name);
  if ((flags & ~AssetBundle::kFlagPreloadAudioData) != 0 ||
      (flags != 0 && type != AssetType::AudioClip))
    throw common::ArgumentException("Invalid bundle entry flags: " + name);
  if (entries_.size() >= AssetBundle::kMaxEntries)
    throw common::ArgumentException("Too many bundle entries");
  // A trial decode whose result is discarded. Text assets and fonts have no check here, and a
  // failure is rethrown with the entry's name in front.
  try {
    switch (type) {
      case AssetType::AudioClip:
        DecodeWav(data);
        break;
      case AssetType::Texture:
        ImagePixels::Decode(data);
        break;
      case AssetType::Prefab:
        Prefab::Validate(common::Json::Parse(common::AsText(data)));
        break;
      default:
        break;
    }
  } catch (const common::Exception& e) {
    throw common::InvalidDataException(name + ": " + e.what());
  }
  // The name is copied here before the next line moves it away. Both lines come after all checks,
  // so a rejected entry leaves no trace in the writer.
  names_.emplace(name, true);
  entries_.push_back({std::move(name), type, flags, std::move(data)});
}

common::Bytes AssetBundleWriter::Finish() const {
  // The fixed header takes 8 + 2 + 2 + 4 = 16 bytes, and each entry 1 + 1 + 2 + 4 + 4 = 12 plus
  // its name. One entry named "a" with 5 bytes of data gives a table of 29, an offset of 29 and 34
  // bytes in all.
  uint64_t table = 16;
  uint64_t total = 0;
  for (const Pending& e : entries_) {
    table += 12 + e.name.size();
    total += e.data.size();
  }
  // Checked on the 64-bit sums, which keeps the 32-bit casts of offsets and sizes below from
  // cutting anything off.
  if (table + total > std::numeric_limits<uint32_t>::max())
    throw common::InvalidDataException("Bundle too large");
  common::Bytes out;
  out.reserve(table + total);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(AssetBundle::kMagic[i]));
  PutU16(out, AssetBundle::kVersion);
  PutU16(out, 0);
  PutU32(out, static_cast<uint32_t>(entries_.size()));
  uint64_t offset = table;
  for (const Pending& e : entries_) {
    out.push_back(static_cast<uint8_t>(e.type));
    out.push_back(e.flags);
    PutU16(out, static_cast<uint16_t>(e.name.size()));
    for (char c : e.name) out.push_back(static_cast<uint8_t>(c));
    PutU32(out, static_cast<uint32_t>(offset));
    PutU32(out, static_cast<uint32_t>(e.data.size()));
    offset += e.data.size();
  }
  // The table is complete, so this equals `table`, the first offset written above; data must
  // follow in the same order as the entries.
  size_t at = out.size();
  out.resize(table + total);
  for (const Pending& e : entries_) {
    // An empty vector may return a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (!e.data.empty()) std::memcpy(out.data() + at, e.data.data(), e.data.size());
    at += e.data.size();
  }
  return out;
}

}  // namespace engine
