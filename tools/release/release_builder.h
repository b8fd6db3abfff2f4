// Turns a release description (RELEASE.json) and the module source folders
// it names into a complete release: every module's pack and encrypted
// package, and the signed manifest, laid out as the channel serves it and as
// the client installs it.
//
// RELEASE.json:
//   {"platform": "Android", "sequence": 7,
//    "channel_url": "https://cdn.example.com/game",
//    "init": {"Android": {...}, ...},
//    "modules": [{"path": "base/base_script", "version": "1.0.0",
//                 "source": "modules/base_script"}, ...]}
// Source folders are relative to the description's own folder.
//
// A module source folder becomes pack entries through layout rules: each
// rule owns one top-level subfolder; a rule with an empty folder and no
// collector takes every file not owned by another as a resource, and a rule
// with an empty folder and a collector works on the whole source and what
// the rules before it collected (the .proto rule rewrites resources). The default layout puts
// lua/**.lua into the nested "lua_pack" under names relative to lua/, and
// every other file in as a resource named <module path>/<relative path>.
// Names beginning with "." are skipped at every level.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "tools/release/package_writer.h"
#include "tools/release/release_keys.h"
#include "tools/release/release_signer.h"

namespace roomshell::release {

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

// What the rules collect for one module before it is packed.
struct ModuleContent {
  std::vector<PackEntry> resources;  // full names, under the module path
  std::vector<PackEntry> lua;        // Lua file names ending ".lua"
};

struct LayoutRule {
  std::string folder;  // top-level subfolder it owns; empty: the whole source
  std::function<void(const ModuleDescription& module, const std::filesystem::path& root,
                     ModuleContent& out)>
      collect;  // root: the owned subfolder, or the module source itself
};

const std::vector<LayoutRule>& DefaultLayout();

// The pack entries of one module: its resources sorted by name, then
// "lua_pack" when it has Lua files.
std::vector<PackEntry> ModulePackEntries(const ModuleDescription& module,
                                         const std::vector<LayoutRule>& layout = DefaultLayout());

struct BuiltModule {
  ModuleDescription description;
  common::Bytes pack;
  common::Bytes package;
  std::string sha256;
  std::string url;  // <platform>/<sha256>.enc
};

struct BuiltRelease {
  std::vector<BuiltModule> modules;
  std::string payload;   // the signed JSON text
  std::string envelope;  // the signed manifest
};

// Builds and then checks the result with the client's own parser, decryption
// and pack reader, so that a release the client would reject is never
// written.
BuiltRelease BuildRelease(const ReleaseDescription& description, const ReleaseKeys& keys,
                          const ReleaseSigner& signer,
                          const std::vector<LayoutRule>& layout = DefaultLayout());

// DIR/packs/<module path>.pack, DIR/channel/<platform>/bootstrap.signed and
// DIR/channel/<url> for every module, DIR/install/secure/bootstrap.signed and
// DIR/install/secure/<url> for every "base/" module.
void WriteRelease(const BuiltRelease& release, const std::string& platform,
                  const std::filesystem::path& out_dir);

}  // namespace roomshell::release
