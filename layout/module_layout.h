// The module source layout: a release description (RELEASE.json) and the
// rules that turn the module source folders it names into the files of each
// module. The release tool packs what the rules collect; development mode
// runs it straight from the folders.
//
// RELEASE.json:
//   {"platform": "Android", "sequence": 7,
//    "channel_url": "https://cdn.example.com/game",
//    "init": {"Android": {...}, ...},
//    "modules": [{"path": "base/base_script", "version": "1.0.0",
//                 "source": "modules/base_script"}, ...]}
// Source folders are relative to the description's own folder.
//
// A module source folder becomes entries through layout rules: each rule
// owns one top-level subfolder; a rule with an empty folder and no
// collector takes every file not owned by another as a resource, and a rule
// with an empty folder and a collector works on the whole source and what
// the rules before it collected (the .proto rule rewrites resources). The
// default layout puts lua/**.lua into the module's Lua files under names
// relative to lua/, and every other file in as a resource named
// <module path>/<relative path>. Names beginning with "." are skipped at
// every level.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/json.h"

namespace roomshell::release {

struct PackEntry {
  std::string name;
  common::Bytes data;
};

struct ModuleDescription {
  std::string path;
  std::string version;
  std::filesystem::path source;
};

struct ReleaseDescription {
  std::string platform;
  int64_t sequence = 0;
  std::string channel_url;
  common::Json init;
  std::vector<ModuleDescription> modules;

  // Throws InvalidDataException naming the field that is missing or wrong.
  static ReleaseDescription FromJson(std::string_view text, const std::filesystem::path& base_dir);
  static ReleaseDescription Load(const std::filesystem::path& file);
};

// What the rules collect for one module.
struct ModuleContent {
  std::vector<PackEntry> resources;  // full names, under the module path
  std::vector<PackEntry> lua;        // Lua file names ending ".lua"
  // Where each Lua file came from, by name (for messages that name the
  // source file).
  std::vector<std::pair<std::string, std::filesystem::path>> lua_sources;
};

struct LayoutRule {
  std::string folder;  // top-level subfolder it owns; empty: the whole source
  std::function<void(const ModuleDescription& module, const std::filesystem::path& root,
                     ModuleContent& out)>
      collect;  // root: the owned subfolder, or the module source itself
};

const std::vector<LayoutRule>& DefaultLayout();

// A source path as messages name it: relative to the working folder when
// it lies below it, else as it is.
std::string ShownPath(const std::filesystem::path& file);

// What `layout` collects for `module`: resources and Lua files, each sorted
// by name.
ModuleContent CollectModule(const ModuleDescription& module,
                            const std::vector<LayoutRule>& layout = DefaultLayout());

}  // namespace roomshell::release
