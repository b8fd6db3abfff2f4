#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "secure/secure_release_crypto.h"
#include "tools/release/package_writer.h"

namespace roomshell {

namespace {

using common::Bytes;
using Crypto = SecureReleaseCrypto;

struct RawEntry {
  std::string name;
  int64_t offset;
  int64_t length;
};

// A pack table written field by field, so that tests can state any offsets.
Bytes RawPack(const std::vector<RawEntry>& entries, size_t data_bytes, uint16_t version = 5) {
  Bytes out;
  auto u16 = [&](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto i32 = [&](int64_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  };
  u16(version);
  u16(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    u16(static_cast<uint32_t>(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    i32(e.offset);
    i32(e.length);
  }
  out.resize(out.size() + data_bytes, 0xEE);
  return out;
}

size_t TableSize(const std::vector<std::string>& names) {
  size_t n = 4;
  for (const auto& s : names) n += s.size() + 10;
  return n;
}

void ExpectIndexError(const Bytes& pack, const std::string& message, int32_t start = 0,
                      int32_t length = -1) {
  try {
    Crypto::Index(pack, start, length);
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const common::InvalidDataException& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(PackIndex, ReadsTheWriterOutputInTableOrder) {
  std::vector<release::PackEntry> entries = {
      {"z/first", Bytes{1, 2, 3}}, {"a/second", Bytes{}}, {"m/third", Bytes(300, 9)}};
  const Bytes pack = release::WritePack(entries);
  const auto index = Crypto::Index(pack, 0, -1);
  ASSERT_EQ(index.size(), 3u);
  int32_t expected = static_cast<int32_t>(TableSize({"z/first", "a/second", "m/third"}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(index[i].Name, entries[i].name);
    EXPECT_EQ(index[i].Offset, expected);
    EXPECT_EQ(index[i].Length, static_cast<int32_t>(entries[i].data.size()));
    EXPECT_TRUE(
        std::equal(entries[i].data.begin(), entries[i].data.end(), pack.begin() + index[i].Offset));
    expected += index[i].Length;
  }
}

TEST(PackIndex, WindowAndVersion) {
  EXPECT_TRUE(Crypto::Index(Bytes{5, 0, 0, 0}, 0, -1).empty());
  EXPECT_TRUE(Crypto::Index(Bytes{5, 0, 0, 0}, 0, 4).empty());
  ExpectIndexError(Bytes{5, 0, 0}, "Invalid package range");
  ExpectIndexError(Bytes{5, 0, 0, 0}, "Invalid package range", 1);
  ExpectIndexError(Bytes{5, 0, 0, 0}, "Invalid package range", -1, 4);
  ExpectIndexError(Bytes{5, 0, 0, 0}, "Invalid package range", 0, 5);
  ExpectIndexError(Bytes{5, 0, 0, 0}, "Invalid package range", 5, -1);
  ExpectIndexError(Bytes{4, 0, 0, 0}, "Unsupported FilePack version");
  ExpectIndexError(Bytes{6, 0, 0, 0}, "Unsupported FilePack version");
  ExpectIndexError(Bytes{5, 1, 0, 0}, "Unsupported FilePack version");  // 261
}

TEST(PackIndex, TableRules) {
  struct Case {
    const char* what;
    Bytes pack;
    const char* message;
  } cases[] = {
      {"zero name length", RawPack({{"", 14, 0}}, 0), "Truncated package table"},
      {"offset and length fields one byte past the end",
       [] {
         Bytes p = RawPack({{"a", 15, 0}}, 0);
         p.pop_back();
         return p;
       }(),
       "Truncated package table"},
      {"duplicate", RawPack({{"a/b", 30, 0}, {"a/b", 30, 0}}, 0), "Duplicate package entry"},
      {"backslash", RawPack({{"a\\b", 0, -5}}, 0), "Unsafe package path"},
      {"leading slash", RawPack({{"/a", 0, -5}}, 0), "Unsafe package path"},
      {"parent segment", RawPack({{"a/../b", 0, -5}}, 0), "Unsafe package segment"},
      {"data inside the table", RawPack({{"a", 14, 1}}, 4), "Invalid package entry range"},
      {"overlap", RawPack({{"a", 26, 4}, {"b", 29, 4}}, 10), "Invalid package entry range"},
      {"out of order", RawPack({{"a", 30, 2}, {"b", 26, 2}}, 10), "Invalid package entry range"},
      {"negative length", RawPack({{"a", 15, -1}}, 4), "Invalid package entry range"},
      {"past the end", RawPack({{"a", 15, 5}}, 4), "Invalid package entry range"},
      {"offset plus length overflows", RawPack({{"a", 15, 0x7FFFFFFF}}, 4),
       "Invalid package entry range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectIndexError(c.pack, c.message);
  }
  // A name's rules are checked before any data range: the bad range of the
  // second entry is never reached.
  ExpectIndexError(RawPack({{"a", 0, -1}, {"b\\c", 0, 0}}, 0), "Unsafe package path");
  // Invalid UTF-8 in a name is the decoder's error.
  EXPECT_THROW(Crypto::Index(RawPack({{"\xFF", 15, 0}}, 0), 0, -1), common::FormatException);
  // A pack ending inside a name-length field.
  Bytes cut = {5, 0, 1, 0, 1};
  EXPECT_THROW(Crypto::Index(cut, 0, -1), common::EndOfStreamException);
}

TEST(PackIndex, AcceptedLayouts) {
  // Names differ by case; gaps are allowed; an empty entry sits at the very end.
  const Bytes pack = RawPack({{"a/b", 43, 2}, {"A/b", 47, 1}, {"end", 53, 0}}, 10);
  ASSERT_EQ(pack.size(), 53u);
  const auto index = Crypto::Index(pack, 0, -1);
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[1].Name, "A/b");
  EXPECT_EQ(index[2].Offset, 53);
  EXPECT_EQ(index[2].Length, 0);
}

TEST(PackIndex, NestedPacksComeBackAbsolute) {
  const Bytes inner =
      release::WritePack({{"game/main.lua", Bytes{'x'}}, {"b.lua", Bytes{'y', 'z'}}});
  const auto own = Crypto::Index(inner, 0, -1);
  Bytes outer(100, 0);
  outer.insert(outer.end(), inner.begin(), inner.end());
  outer.resize(outer.size() + 7, 0);  // bytes after the nested pack are not part of it
  const auto nested = Crypto::Index(outer, 100, static_cast<int32_t>(inner.size()));
  ASSERT_EQ(nested.size(), own.size());
  for (size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(nested[i].Name, own[i].Name);
    EXPECT_EQ(nested[i].Offset, own[i].Offset + 100);
  }
  // Through the writer's own nesting, as a module carries its Lua files.
  const Bytes module = release::WritePack({{"base/x/a.txt", Bytes{1}}, {"lua_pack", inner}});
  const auto top = Crypto::Index(module, 0, -1);
  const auto lua = Crypto::Index(module, top[1].Offset, top[1].Length);
  EXPECT_EQ(module[static_cast<size_t>(lua[0].Offset)], 'x');
  // The nested window does not reach past its own length.
  ExpectIndexError(module, "Invalid package entry range", top[1].Offset, top[1].Length - 1);
}

TEST(PackIndex, LargestTable) {
  std::vector<release::PackEntry> entries;
  for (int i = 0; i < 65535; ++i) entries.push_back({"f/" + std::to_string(i), Bytes{}});
  const auto index = Crypto::Index(release::WritePack(entries), 0, -1);
  ASSERT_EQ(index.size(), 65535u);
  EXPECT_EQ(index.back().Name, "f/65534");
  entries.push_back({"one/more", Bytes{}});
  EXPECT_THROW(release::WritePack(entries), common::InvalidDataException);
}

}  // namespace

}  // namespace roomshell
