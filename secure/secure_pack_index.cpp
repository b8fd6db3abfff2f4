// The reader of a pack's table. Every name and range is checked before any
// entry is handed out, because the table decides which bytes later reach the
// Lua host and the resource manager.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "secure/secure_release_crypto.h"

namespace roomshell {

namespace {

// Sequential little-endian reads inside the pack's window.
class TableReader {
 public:
  TableReader(const uint8_t* pack, int64_t length) : pack_(pack), length_(length) {}

  uint16_t U16() {
    Need(2);
    uint16_t v = static_cast<uint16_t>(pack_[pos_] | (pack_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  int32_t I32() {
    Need(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | pack_[pos_ + i];
    pos_ += 4;
    return static_cast<int32_t>(v);
  }
  std::string_view Text(size_t n) {
    Need(static_cast<int64_t>(n));
    std::string_view s(reinterpret_cast<const char*>(pack_ + pos_), n);
    pos_ += static_cast<int64_t>(n);
    return s;
  }
  int64_t position() const { return pos_; }

 private:
  void Need(int64_t n) const {
    if (pos_ + n > length_)
      throw common::EndOfStreamException("Unable to read beyond the end of the stream.");
  }
  const uint8_t* pack_;
  int64_t length_;
  int64_t pos_ = 0;
};

// The names seen so far, for the duplicate check: open addressing over views
// into the pack, at most half full, so a table of 65535 names costs one
// small array rather than a node per name.
class NameSet {
 public:
  explicit NameSet(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    slots_.resize(capacity);
  }
  // False when `name` was already there.
  bool Insert(std::string_view name) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(name)&mask;; i = (i + 1) & mask) {
      if (slots_[i].data() == nullptr) {
        slots_[i] = name;
        return true;
      }
      if (slots_[i] == name) return false;
    }
  }

 private:
  std::vector<std::string_view> slots_;
};

}  // namespace

std::vector<SecureReleaseCrypto::Entry> SecureReleaseCrypto::Index(std::span<const uint8_t> bytes,
                                                                   int32_t start, int32_t length) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t window = length < 0 ? size - start : length;
  if (start < 0 || window < 4 || start + window > size) {
    throw common::InvalidDataException("Invalid package range");
  }
  TableReader table(bytes.data() + start, window);
  if (table.U16() != PackVersion)
    throw common::InvalidDataException("Unsupported FilePack version");
  const uint16_t count = table.U16();

  std::vector<Entry> entries;
  entries.reserve(count);
  NameSet names(count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t name_length = table.U16();
    if (name_length == 0 || table.position() + name_length + 8 > window) {
      throw common::InvalidDataException("Truncated package table");
    }
    std::string_view name = table.Text(name_length);
    if (!common::IsValidUtf8(name))
      throw common::FormatException("Invalid UTF-8 in package entry name");
    CheckSafePath(name);
    if (!names.Insert(name)) throw common::InvalidDataException("Duplicate package entry");
    const int32_t offset = table.I32();
    const int32_t data_length = table.I32();
    entries.push_back(Entry{std::string(name), offset, data_length});
  }

  int64_t cursor = table.position();
  for (Entry& entry : entries) {
    const int64_t offset = entry.Offset;
    if (offset < cursor || entry.Length < 0 || offset + entry.Length > window ||
        start + offset > INT32_MAX) {
      throw common::InvalidDataException("Invalid package entry range");
    }
    cursor = offset + entry.Length;
    entry.Offset = static_cast<int32_t>(start + offset);
  }
  return entries;
}

}  // namespace roomshell
