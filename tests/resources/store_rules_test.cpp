// The store's registration and eviction rules on plain values: no files,
// no engine, no packages.
#include "resources/store_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/errors.h"

namespace roomshell {

namespace {

using Entry = SecureReleaseCrypto::Entry;

ModuleTable Table(std::vector<std::string> names, std::vector<std::string> lua = {}) {
  ModuleTable table;
  int32_t offset = 100;
  for (std::string& name : names) table.entries.push_back({std::move(name), offset++, 1});
  for (std::string& name : lua) table.lua.push_back({std::move(name), offset++, 1});
  return table;
}

// A registry holding "base/a"'s config and its Lua file "game/rules.lua".
StoreRegistry Registered() {
  return store_rules::WithModule({}, "base/a",
                                 Table({"base/a/config", "lua_pack"}, {"game/rules.lua"}));
}

TEST(StoreRules, RegistrationAddsEveryFileOfTheModuleAndSkipsTemp) {
  const StoreRegistry before = Registered();
  const StoreRegistry after = store_rules::WithModule(
      before, "extend/b",
      Table({"extend/b/x", "temp", "lua_pack", "extend/b/y/z"}, {"b/main.lua"}));
  EXPECT_EQ(after.files.size(), 3u);
  EXPECT_EQ(after.files.at("extend/b/x").Module, "extend/b");
  EXPECT_EQ(after.files.at("extend/b/x").Offset, 100);
  EXPECT_EQ(after.files.at("base/a/config").Module, "base/a");
  EXPECT_FALSE(after.files.contains("temp"));
  EXPECT_FALSE(after.files.contains("lua_pack"));
  EXPECT_EQ(after.scripts.at("b/main.lua").Offset, 104);
  EXPECT_EQ(after.scripts.size(), 2u);
  // The registry it was built from is unchanged.
  EXPECT_EQ(before.files.size(), 1u);
  EXPECT_EQ(before.scripts.size(), 1u);
}

TEST(StoreRules, RegistrationRulesTurnTheWholePackageAway) {
  struct Case {
    const char* name;
    ModuleTable table;
    const char* error;
  };
  ModuleTable broken_lua = Table({"lua_pack"});
  broken_lua.lua_error = "Invalid package range";
  ModuleTable cross_first = Table({"extend/a/x", "lua_pack"});
  cross_first.lua_error = "Invalid package range";
  const Case cases[] = {
      {"a name outside the module", Table({"extend/b/ok", "extend/bb/x"}),
       "Cross-module resource path"},
      {"the module path alone", Table({"extend/b"}), "Cross-module resource path"},
      {"a resource another module has", Table({"base/a/config"}), "Cross-module resource path"},
      {"a Lua file another module has", Table({"lua_pack"}, {"game/rules.lua"}),
       "Duplicate authenticated Lua module"},
      {"a nested entry that is not Lua", Table({"lua_pack"}, {"readme.txt"}),
       "Unexpected Lua entry"},
      {"a broken nested table", broken_lua, "Invalid package range"},
      // Table order decides which rule is met first.
      {"a bad name before the broken nested table", cross_first, "Cross-module resource path"},
  };
  const StoreRegistry before = Registered();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      store_rules::WithModule(before, "extend/b", c.table);
      ADD_FAILURE() << "registered";
    } catch (const common::InvalidDataException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(StoreRules, ForgettingRemovesOnlyThatModule) {
  StoreRegistry both = store_rules::WithModule(Registered(), "extend/b",
                                               Table({"extend/b/x", "lua_pack"}, {"b.lua"}));
  const StoreRegistry after = store_rules::WithoutModule(both, "base/a");
  EXPECT_EQ(after.files.size(), 1u);
  EXPECT_TRUE(after.files.contains("extend/b/x"));
  EXPECT_EQ(after.scripts.size(), 1u);
  EXPECT_TRUE(after.scripts.contains("b.lua"));
}

TEST(StoreRules, EvictionKeepsThreePackagesAnd64MiBButAlwaysTheLatest) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;  // least recently used first
    size_t evicted;
  };
  const Case cases[] = {
      {"nothing resident", {}, 0},
      {"three small", {1, 2, 3}, 0},
      {"a fourth", {1, 2, 3, 4}, 1},
      {"exactly 64 MiB", {32 * MiB, 32 * MiB}, 0},
      {"one byte over", {32 * MiB, 32 * MiB + 1}, 1},
      {"the latest alone is larger", {1, 65 * MiB}, 1},
      {"a large one, then a small one", {65 * MiB, 1}, 1},
      {"the latest is larger than everything", {10, 20, 100 * MiB}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_rules::EvictionCount(c.sizes, 3, 64 * MiB), c.evicted);
  }
}

TEST(StoreRules, CleanupNamesOnlyPackagesNoKeptReleaseLists) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::vector<std::string> names = {
      a + ".enc",       b + ".enc",
      c + ".enc",                             // c is listed by no release
      c + ".enc.part",  c + ".enc.verified",  // a kept download, a copy in progress
      a + ".enc.part",                        // a download a listed package continues
      "release.signed", "release.signed.verified",
      "notes.txt",      ".enc",
  };
  const std::set<std::string, std::less<>> listed = {a, b};
  EXPECT_EQ(store_rules::UnlistedPackages(names, listed),
            (std::vector<std::string>{c + ".enc", c + ".enc.part", ".enc"}));
  EXPECT_TRUE(store_rules::UnlistedPackages(names, {a, b, c, ""}).empty());
}

}  // namespace

}  // namespace roomshell
