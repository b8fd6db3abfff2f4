/*
 * Works out what the asset store registers, evicts and deletes, without touching a file or the
 * store's own state. WithModule and WithoutModule each build a new registry from a copy, so a
 * reader of the old one sees no change. EvictionCount and UnlistedPackages only choose, and leave
 * the removal to the caller.
 */
#include "resources/store_rules.h"

#include "common/errors.h"

namespace roomshell::store_rules {

StoreRegistry WithModule(const StoreRegistry& current, const std::string& module_path,
                         const ModuleTable& table) {
  using Reference = SecureAssetStore::Reference;
  // Collected apart from the result, so a rule broken at a late entry throws with nothing half
  // added.
  StoreRegistry::References new_files;
  StoreRegistry::References new_scripts;
  const std::string prefix = module_path + "/";
  for (const SecureReleaseCrypto::Entry& entry : table.entries) {
    if (entry.Name == "lua_pack") {
      if (table.lua_error) throw common::InvalidDataException(*table.lua_error);
      for (const SecureReleaseCrypto::Entry& lua : table.lua) {
        if (!lua.Name.ends_with(".lua")) throw common::InvalidDataException("Unexpected Lua entry");
        if (current.scripts.contains(lua.Name))
          throw common::InvalidDataException("Duplicate authenticated Lua module");
        new_scripts.emplace(lua.Name, Reference{module_path, lua.Offset, lua.Length});
      }
    } else if (entry.Name != "temp") {
      // A module's own earlier files count as taken too, so registering it again needs
      // WithoutModule first.
      if (!entry.Name.starts_with(prefix) || current.files.contains(entry.Name))
        throw common::InvalidDataException("Cross-module resource path");
      new_files.emplace(entry.Name, Reference{module_path, entry.Offset, entry.Length});
    }
  }
  StoreRegistry next = current;
  next.files.merge(new_files);
  next.scripts.merge(new_scripts);
  return next;
}

StoreRegistry WithoutModule(const StoreRegistry& current, std::string_view module_path) {
  StoreRegistry next = current;
  auto of_module = [&](const auto& kv) { return kv.second.Module == module_path; };
  std::erase_if(next.files, of_module);
  std::erase_if(next.scripts, of_module);
  return next;
}

size_t EvictionCount(std::span<const int64_t> sizes, int32_t max_packages, int64_t max_bytes) {
  int64_t total = 0;
  for (int64_t size : sizes) total += size;
  size_t evicted = 0;
  size_t resident = sizes.size();
  // Sizes of 30, 30 and 20 MiB against a limit of 64 total 80; dropping the first leaves 50, so 1
  // is returned.
  while ((total > max_bytes || resident > static_cast<size_t>(max_packages)) && resident > 1) {
    total -= sizes[evicted++];
    --resident;
  }
  return evicted;
}

std::vector<std::string> UnlistedPackages(std::span<const std::string> names,
                                          const std::set<std::string, std::less<>>& listed) {
  std::vector<std::string> unlisted;
  for (const std::string& name : names) {
    // A name can end with only one of these; "ab.enc.part" is looked up as "ab".
    for (std::string_view kind : {".enc", ".enc.part"}) {
      if (!name.ends_with(kind)) continue;
      if (!listed.contains(std::string_view(name).substr(0, name.size() - kind.size())))
        unlisted.push_back(name);
      break;
    }
  }
  return unlisted;
}

}  // namespace roomshell::store_rules
