// Turns a release description (RELEASE.json) and the module source folders
// it names into a complete release: every module's pack and encrypted
// package, and the signed manifest, laid out as the channel serves it and as
// the client installs it.
//
// The description and the layout rules are layout/module_layout.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "layout/module_layout.h"
#include "tools/release/package_writer.h"
#include "tools/release/release_keys.h"
#include "tools/release/release_signer.h"

namespace roomshell::release {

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
// written. With `check_lua` (what `build` does) every Lua file must
// compile and every literal require find its file first
// (layout/lua_check.h); tests that need a broken program leave it off.
BuiltRelease BuildRelease(const ReleaseDescription& description, const ReleaseKeys& keys,
                          const ReleaseSigner& signer,
                          const std::vector<LayoutRule>& layout = DefaultLayout(),
                          bool check_lua = false);

// Refuses to write `release` into `out_dir` when the channel tree there
// already holds a release of the same sequence with other content (a
// client that has the one refuses the other): InvalidDataException saying
// the sequence must be raised. The same release again, a release of
// another sequence, and a tree whose manifest this key set does not verify
// are left to WriteRelease.
void CheckOutputSequence(const BuiltRelease& release, const ReleaseDescription& description,
                         const ReleaseKeys& keys, const std::filesystem::path& out_dir);

// DIR/packs/<module path>.pack, DIR/channel/<platform>/bootstrap.signed and
// DIR/channel/<url> for every module, DIR/install/secure/bootstrap.signed and
// DIR/install/secure/<url> for every "base/" module.
void WriteRelease(const BuiltRelease& release, const std::string& platform,
                  const std::filesystem::path& out_dir);

}  // namespace roomshell::release
