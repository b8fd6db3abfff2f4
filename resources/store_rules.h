// The secure asset store's decisions, as pure functions of plain values, so
// that they are tested without files and may run on any thread:
// - registration: which files and Lua files a module's package adds, and
//   the rules that turn a package away (names outside the module, a Lua
//   file or resource another module has, a nested entry that is not Lua);
// - eviction: how many of the least recently used decrypted packages leave
//   memory so that at most `max_packages` and `max_bytes` stay, the latest
//   always kept;
// - cache cleanup: which files of the cache directory are packages no kept
//   release lists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resources/secure_asset_store.h"
#include "secure/secure_release_crypto.h"

namespace roomshell {

// What the store serves: every registered resource by its full path and
// every Lua file by its normalized name. Replaced whole, never edited in
// place, so that one can be built on a worker while readers use the last.
struct StoreRegistry {
  using References = std::map<std::string, SecureAssetStore::Reference, std::less<>>;
  References files;
  References scripts;
};

// A module's pack table as indexed: the top-level entries, the entries of
// its "lua_pack" (offsets absolute in the package), and why indexing
// "lua_pack" failed, if it did.
struct ModuleTable {
  std::vector<SecureReleaseCrypto::Entry> entries;
  std::vector<SecureReleaseCrypto::Entry> lua;
  std::optional<std::string> lua_error;
};

namespace store_rules {

// `current` with every file of `module_path`'s table added, or
// InvalidDataException with the rule broken, met in table order:
// "Unexpected Lua entry", "Duplicate authenticated Lua module", "Cross-module
// resource path", or the nested table's own error when "lua_pack" is
// reached. "temp" is skipped. `current` is not changed.
StoreRegistry WithModule(const StoreRegistry& current, const std::string& module_path,
                         const ModuleTable& table);

// `current` without any file of `module_path`.
StoreRegistry WithoutModule(const StoreRegistry& current, std::string_view module_path);

// How many packages, from the least recently used, leave memory. `sizes`
// are the resident packages' lengths, least recently used first.
size_t EvictionCount(std::span<const int64_t> sizes, int32_t max_packages, int64_t max_bytes);

// The names among `names` (files of the cache directory) to remove: every
// "<digest>.enc" whose digest is not in `listed`, and every broken-off
// download "<digest>.enc.part" of one (kept to be continued, but never by a
// release that does not list it). Nothing else is named: copies in
// progress (".verified"), the adopted manifest and any other file stay.
std::vector<std::string> UnlistedPackages(std::span<const std::string> names,
                                          const std::set<std::string, std::less<>>& listed);

}  // namespace store_rules

}  // namespace roomshell
