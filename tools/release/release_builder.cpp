/*
 * Collects the files of each module, packs and encrypts them, lists the packages in a signed JSON
 * payload and writes the outcome as a folder tree. BuildRelease does the first part and hands back
 * a BuiltRelease holding the bytes, which it has already parsed and decrypted again as a check.
 * CheckOutputSequence and WriteRelease then work from that object, in this order: the check reads
 * the manifest that the write replaces.
 */
#include "tools/release/release_builder.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "layout/lua_check.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_manifest.h"

namespace roomshell::release {

namespace fs = std::filesystem;

namespace {

// Lua files become a pack of their own, nested as the last entry: two resources and three Lua
// files give three entries. A module without Lua files gets no "lua_pack" at all.
std::vector<PackEntry> PackEntriesOf(ModuleContent content) {
  std::vector<PackEntry> entries = std::move(content.resources);
  if (!content.lua.empty()) entries.push_back({"lua_pack", WritePack(content.lua)});
  return entries;
}

}  // namespace

std::vector<PackEntry> ModulePackEntries(const ModuleDescription& module,
                                         const std::vector<LayoutRule>& layout) {
  return PackEntriesOf(CollectModule(module, layout));
}

BuiltRelease BuildRelease(const ReleaseDescription& description, const ReleaseKeys& keys,
                          const ReleaseSigner& signer, const std::vector<LayoutRule>& layout,
                          bool check_lua) {
  // Checked before any work: clients verify with the key file's modulus, so an envelope signed by
  // another key would be refused.
  if (signer.Modulus() != keys.modulus) {
    throw common::CryptographicException("The signing key does not match the key file's modulus");
  }
  BuiltRelease release;
  common::Json modules = common::Json::Array();
  // Names the first module that provided each Lua file, for the error below; release_lua holds the
  // same names as the set CheckLua searches.
  std::map<std::string, std::string> lua_owner;
  std::vector<ModuleContent> contents;
  std::set<std::string, std::less<>> release_lua;
  for (const ModuleDescription& module : description.modules) {
    contents.push_back(CollectModule(module, layout));
    // The client refuses a Lua file that two modules provide.
    for (const PackEntry& lua : contents.back().lua) {
      // emplace leaves an existing entry alone, so on a clash it->second is still the earlier
      // module.
      auto [it, fresh] = lua_owner.emplace(lua.name, module.path);
      if (!fresh) {
        throw common::InvalidDataException("Lua file " + lua.name + " is in both " + it->second +
                                           " and " + module.path);
      }
      release_lua.insert(lua.name);
    }
  }
  // Every Lua file compiles and finds what it requires, before anything
  // is packed.
  if (check_lua) {
    // A loop of its own, because a file may require one from a later module: release_lua has to be
    // complete first.
    for (const ModuleContent& content : contents) CheckLua(content, release_lua, ShownPath);
  }
  for (size_t i = 0; i < description.modules.size(); ++i) {
    const ModuleDescription& module = description.modules[i];
    BuiltModule built;
    built.description = module;
    // contents has one element per module in the same order, so the index i fits both. The element
    // is moved from here and must not be read again.
    built.pack = WritePack(PackEntriesOf(std::move(contents[i])));
    // The IV is computed from the pack and the keys. The same sources must give the same package
    // hash again, or CheckOutputSequence would take a repeated build for other content.
    built.package = EncryptPackage(built.pack, keys, DerivedIv(built.pack, keys));
    built.sha256 = SecureReleaseCrypto::Hash(built.package);
    built.url = description.platform + "/" + built.sha256 + ".enc";

    common::Json m = common::Json::OrderedObject();
    m.Set("path", module.path)
        .Set("version", module.version)
        .Set("url", built.url)
        .Set("sha256", built.sha256)
        .Set("size", static_cast<int32_t>(built.package.size()));
    modules.Push(std::move(m));
    release.modules.push_back(std::move(built));
  }

  common::Json payload = common::Json::OrderedObject();
  payload.Set("format", 1)
      .Set("platform", description.platform)
      .Set("sequence", description.sequence)
      .Set("channel_url", description.channel_url)
      .Set("init", description.init)
      .Set("modules", std::move(modules));
  release.payload = payload.Write();
  release.envelope = signer.Envelope(common::AsBytes(release.payload));

  // The client's own checks, end to end.
  auto manifest = SecureReleaseManifest::Parse(release.envelope, description.platform, keys.modulus,
                                               keys.exponent);
  for (const BuiltModule& built : release.modules) {
    // at() throws when the parsed manifest lacks the path, so a module lost on the way fails the
    // build too.
    const auto& listed = manifest->Modules.at(built.description.path);
    common::Bytes plain = SecureReleaseCrypto::Decrypt(
        built.package, keys.key_id, keys.encryption_key, keys.authentication_key);
    if (listed.Sha256 != built.sha256 || plain != built.pack) {
      throw common::InvalidOperationException("Self-check of " + built.description.path +
                                              " failed");
    }
  }
  return release;
}

void CheckOutputSequence(const BuiltRelease& release, const ReleaseDescription& description,
                         const ReleaseKeys& keys, const fs::path& out_dir) {
  const fs::path existing = out_dir / "channel" / description.platform / "bootstrap.signed";
  std::error_code ec;
  if (!fs::exists(existing, ec)) return;
  std::shared_ptr<const SecureReleaseManifest> there;
  try {
    there = SecureReleaseManifest::Parse(common::ReadFile(existing), description.platform,
                                         keys.modulus, keys.exponent);
  } catch (const std::exception&) {
    return;  // not a release of this key set: nothing a client could mix up
  }
  // Sequence 7 built again from unchanged sources passes the next test, 7 with a changed module
  // version throws, and 8 returns here.
  if (there->Sequence != description.sequence) return;
  if (there->PayloadHash == SecureReleaseCrypto::Hash(common::AsBytes(release.payload))) return;
  throw common::InvalidDataException(
      "release " + std::to_string(description.sequence) + " is already in " + out_dir.string() +
      " with other content: a new release must raise its sequence (now " +
      std::to_string(description.sequence) + ")");
}

void WriteRelease(const BuiltRelease& release, const std::string& platform,
                  const fs::path& out_dir) {
  const fs::path channel = out_dir / "channel";
  const fs::path install = out_dir / "install" / "secure";
  for (const BuiltModule& built : release.modules) {
    common::AtomicReplace(out_dir / "packs" / (built.description.path + ".pack"),
                          common::AsText(built.pack));
    common::AtomicReplace(channel / built.url, common::AsText(built.package));
    // The install tree gets the same manifest as the channel, listing the "extend/" modules too,
    // but holds the packages of "base/" modules only.
    if (built.description.path.starts_with("base/")) {
      common::AtomicReplace(install / built.url, common::AsText(built.package));
    }
  }
  // The manifests last, so a tree with a manifest has all its packages.
  common::AtomicReplace(channel / platform / "bootstrap.signed", release.envelope);
  common::AtomicReplace(install / "bootstrap.signed", release.envelope);
}

}  // namespace roomshell::release
