#include "tools/release/release_builder.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_manifest.h"

namespace roomshell::release {

namespace fs = std::filesystem;

std::vector<PackEntry> ModulePackEntries(const ModuleDescription& module,
                                         const std::vector<LayoutRule>& layout) {
  ModuleContent content = CollectModule(module, layout);
  std::vector<PackEntry> entries = std::move(content.resources);
  if (!content.lua.empty()) entries.push_back({"lua_pack", WritePack(content.lua)});
  return entries;
}

BuiltRelease BuildRelease(const ReleaseDescription& description, const ReleaseKeys& keys,
                          const ReleaseSigner& signer, const std::vector<LayoutRule>& layout) {
  if (signer.Modulus() != keys.modulus) {
    throw common::CryptographicException("The signing key does not match the key file's modulus");
  }
  BuiltRelease release;
  common::Json modules = common::Json::Array();
  std::map<std::string, std::string> lua_owner;
  for (const ModuleDescription& module : description.modules) {
    BuiltModule built;
    built.description = module;
    built.pack = WritePack(ModulePackEntries(module, layout));
    built.package = EncryptPackage(built.pack, keys, DerivedIv(built.pack, keys));
    built.sha256 = SecureReleaseCrypto::Hash(built.package);
    built.url = description.platform + "/" + built.sha256 + ".enc";

    // The client refuses a Lua file that two modules provide.
    for (const auto& entry : SecureReleaseCrypto::Index(built.pack, 0, -1)) {
      if (entry.Name != "lua_pack") continue;
      for (const auto& lua : SecureReleaseCrypto::Index(built.pack, entry.Offset, entry.Length)) {
        auto [it, fresh] = lua_owner.emplace(lua.Name, module.path);
        if (!fresh) {
          throw common::InvalidDataException("Lua file " + lua.Name + " is in both " + it->second +
                                             " and " + module.path);
        }
      }
    }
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

void WriteRelease(const BuiltRelease& release, const std::string& platform,
                  const fs::path& out_dir) {
  const fs::path channel = out_dir / "channel";
  const fs::path install = out_dir / "install" / "secure";
  for (const BuiltModule& built : release.modules) {
    common::AtomicReplace(out_dir / "packs" / (built.description.path + ".pack"),
                          common::AsText(built.pack));
    common::AtomicReplace(channel / built.url, common::AsText(built.package));
    if (built.description.path.starts_with("base/")) {
      common::AtomicReplace(install / built.url, common::AsText(built.package));
    }
  }
  // The manifests last, so a tree with a manifest has all its packages.
  common::AtomicReplace(channel / platform / "bootstrap.signed", release.envelope);
  common::AtomicReplace(install / "bootstrap.signed", release.envelope);
}

}  // namespace roomshell::release
