/*
 * Builds a release in memory, checks it and writes it out. A description is parsed into modules,
 * ModulePackEntries runs the layout rules over each source folder, and BuildRelease packs,
 * encrypts and hashes the result and lists it in a signed manifest. It then reads its own output
 * back, and a mismatch throws before the caller has anything to write. WriteRelease is a separate
 * step that takes the finished BuiltRelease. The rules of one module share a ModuleContent and run
 * in layout order, so a later rule sees what earlier ones collected.
 */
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

namespace {

// Being noreturn, it lets callers use a pointer right after the check that reports it as null.
[[noreturn]] void BadDescription(const std::string& why) {
  throw common::InvalidDataException("Release description: " + why);
}

// The reference points into `doc`, so it is valid only as long as that document; callers copy it
// at once.
const std::string& StringField(const common::Json& doc, const char* field) {
  const common::Json* v = doc.Find(field);
  if (v == nullptr || !v->IsString())
    BadDescription(std::string("\"") + field + "\" must be a string");
  return v->AsString();
}

common::Bytes FileBytes(const fs::path& file) {
  std::string text = common::ReadFile(file);
  return common::Bytes(text.begin(), text.end());
}

// Every regular file below `root` as (name relative to root, path), names
// joined with "/" and sorted, skipping names that begin with ".". `skip`
// lists top-level names another rule owns.
std::vector<std::pair<std::string, fs::path>> FilesBelow(const fs::path& root,
                                                         const std::set<std::string>& skip = {}) {
  std::vector<std::pair<std::string, fs::path>> files;
  // A missing folder counts as empty, so a module needs no lua/ folder.
  if (!fs::is_directory(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string leaf = it->path().filename().string();
    // `skip` applies at the top level only: with "lua" in it, lua/a.lua is left out but
    // data/lua/a.lua is kept.
    const bool top = it.depth() == 0;
    if (leaf.starts_with(".") || (top && skip.contains(leaf))) {
      // Without this the iterator would still descend into the skipped folder and list its files.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files.emplace_back(fs::relative(it->path(), root).generic_string(), it->path());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable and independent
  // of the file system.
  std::sort(files.begin(), files.end());
  return files;
}

// Names stay relative to lua/ and carry no module path, so files of two modules can collide;
// BuildRelease checks for that.
void CollectLua(const ModuleDescription&, const fs::path& root, ModuleContent& out) {
  for (auto& [name, file] : FilesBelow(root)) {
    if (!name.ends_with(".lua")) {
      throw common::InvalidDataException("Only .lua files belong under lua/: " + file.string());
    }
    out.lua.push_back({name, FileBytes(file)});
  }
}

// `owned_elsewhere` keeps files claimed by a folder rule from being packed a second time as
// resources.
void CollectResources(const ModuleDescription& module, const fs::path& root, ModuleContent& out,
                      const std::set<std::string>& owned_elsewhere) {
  for (auto& [name, file] : FilesBelow(root, owned_elsewhere)) {
    out.resources.push_back({module.path + "/" + name, FileBytes(file)});
  }
}

}  // namespace

ReleaseDescription ReleaseDescription::FromJson(std::string_view text, const fs::path& base_dir) {
  const common::Json doc = common::Json::Parse(text);
  if (!doc.IsObject()) BadDescription("not a JSON object");
  ReleaseDescription d;
  d.platform = StringField(doc, "platform");
  const common::Json* sequence = doc.Find("sequence");
  // The tests run left to right, so the value is read only once it is known to be an integer.
  if (sequence == nullptr || !sequence->IsInteger() || sequence->AsInt64() < 1 ||
      sequence->AsInt64() > SecureReleaseManifest::MaxSequence) {
    BadDescription("\"sequence\" must be an integer from 1 to 9007199254740991");
  }
  d.sequence = sequence->AsInt64();
  d.channel_url = StringField(doc, "channel_url");
  const common::Json* init = doc.Find("init");
  if (init == nullptr || !init->IsObject()) BadDescription("\"init\" must be an object");
  // Copied into the signed payload as it stands; nothing inside it is checked here beyond its
  // being an object.
  d.init = *init;
  const common::Json* modules = doc.Find("modules");
  if (modules == nullptr || !modules->IsArray()) BadDescription("\"modules\" must be a list");
  for (const common::Json& m : modules->AsArray()) {
    if (!m.IsObject()) BadDescription("every module must be an object");
    ModuleDescription module;
    module.path = StringField(m, "path");
    module.version = StringField(m, "version");
    // An absolute "source" replaces `base_dir`, as the path operator / does.
    module.source = base_dir / StringField(m, "source");
    // Checked here because FilesBelow treats a missing folder as empty, and a mistyped path would
    // otherwise yield an empty module.
    if (!fs::is_directory(module.source)) {
      BadDescription("source folder of " + module.path + " not found: " + module.source.string());
    }
    d.modules.push_back(std::move(module));
  }
  return d;
}

ReleaseDescription ReleaseDescription::Load(const fs::path& file) {
  // Made absolute first, because the parent of a bare "RELEASE.json" is an empty path.
  return FromJson(common::ReadFile(file), fs::absolute(file).parent_path());
}

const std::vector<LayoutRule>& DefaultLayout() {
  static const std::vector<LayoutRule> layout = {
      {"lua", CollectLua},
      {"", nullptr},  // resources: filled in by ModulePackEntries with the owned names
  };
  return layout;
}

std::vector<PackEntry> ModulePackEntries(const ModuleDescription& module,
                                         const std::vector<LayoutRule>& layout) {
  // Gathered in a pass of its own, so the resource rule also leaves out folders whose rule comes
  // later in the layout.
  std::set<std::string> owned;
  for (const LayoutRule& rule : layout) {
    if (!rule.folder.empty()) owned.insert(rule.folder);
  }
  ModuleContent content;
  for (const LayoutRule& rule : layout) {
    if (!rule.folder.empty()) {
      rule.collect(module, module.source / rule.folder, content);
    } else if (rule.collect) {
      rule.collect(module, module.source, content);
    } else {
      CollectResources(module, module.source, content, owned);
    }
  }
  // Sorted again because rules can append out of order, as the .proto rule does with its compiled
  // files. Equal content must give equal packs, since the IV, hash and URL all follow from the
  // bytes.
  std::sort(content.resources.begin(), content.resources.end(),
            [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
  std::vector<PackEntry> entries = std::move(content.resources);
  if (!content.lua.empty()) {
    std::sort(content.lua.begin(), content.lua.end(),
              [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
    // The Lua files form a complete pack of their own, stored as the data of a single entry behind
    // the resources.
    entries.push_back({"lua_pack", WritePack(content.lua)});
  }
  return entries;
}

BuiltRelease BuildRelease(const ReleaseDescription& description, const ReleaseKeys& keys,
                          const ReleaseSigner& signer, const std::vector<LayoutRule>& layout) {
  // Fails before any work is done, since the manifest is later checked against the modulus of the
  // key file.
  if (signer.Modulus() != keys.modulus) {
    throw common::CryptographicException("The signing key does not match the key file's modulus");
  }
  BuiltRelease release;
  common::Json modules = common::Json::Array();
  // Maps each Lua file name to the path of the module that brought it first, across the whole
  // release.
  std::map<std::string, std::string> lua_owner;
  for (const ModuleDescription& module : description.modules) {
    BuiltModule built;
    built.description = module;
    built.pack = WritePack(ModulePackEntries(module, layout));
    built.package = EncryptPackage(built.pack, keys, DerivedIv(built.pack, keys));
    // The hash covers the encrypted package, not the pack, so a download can be compared with it
    // before decryption. It also names the file.
    built.sha256 = SecureReleaseCrypto::Hash(built.package);
    built.url = description.platform + "/" + built.sha256 + ".enc";

    // The client refuses a Lua file that two modules provide.
    for (const auto& entry : SecureReleaseCrypto::Index(built.pack, 0, -1)) {
      if (entry.Name != "lua_pack") continue;
      // The nested pack is read in place, through its offset and length within the outer one.
      for (const auto& lua : SecureReleaseCrypto::Index(built.pack, entry.Offset, entry.Length)) {
        auto [it, fresh] = lua_owner.emplace(lua.Name, module.path);
        // emplace leaves an existing entry alone, so `it` still names the first owner. If modules
        // A and B both hold main.lua, B fails here and the message names A, then B.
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
    // Moved last, because the manifest entry above still reads the URL, hash and size.
    release.modules.push_back(std::move(built));
  }

  common::Json payload = common::Json::OrderedObject();
  payload.Set("format", 1)
      .Set("platform", description.platform)
      .Set("sequence", description.sequence)
      .Set("channel_url", description.channel_url)
      .Set("init", description.init)
      .Set("modules", std::move(modules));
  // Serialized once and signed as exactly this text; writing the JSON again could change bytes and
  // break the signature.
  release.payload = payload.Write();
  release.envelope = signer.Envelope(common::AsBytes(release.payload));

  // The client's own checks, end to end.
  auto manifest = SecureReleaseManifest::Parse(release.envelope, description.platform, keys.modulus,
                                               keys.exponent);
  // The manifest was parsed back from the envelope, so this compares what a reader gets with what
  // was built. Decrypting must return the pack byte for byte.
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

// `platform` must be the one the release was built for: the package URLs already begin with it,
// and the manifest has to land in the same channel folder.
void WriteRelease(const BuiltRelease& release, const std::string& platform,
                  const fs::path& out_dir) {
  const fs::path channel = out_dir / "channel";
  const fs::path install = out_dir / "install" / "secure";
  for (const BuiltModule& built : release.modules) {
    // This copy is not encrypted, and it stays outside the channel and install trees.
    common::AtomicReplace(out_dir / "packs" / (built.description.path + ".pack"),
                          common::AsText(built.pack));
    common::AtomicReplace(channel / built.url, common::AsText(built.package));
    // Only modules under "base/" go into the install tree; the others are found in the channel
    // tree alone.
    if (built.description.path.starts_with("base/")) {
      common::AtomicReplace(install / built.url, common::AsText(built.package));
    }
  }
  // The manifests last, so a tree with a manifest has all its packages.
  common::AtomicReplace(channel / platform / "bootstrap.signed", release.envelope);
  // The same envelope as in the channel, so it also lists modules whose packages are not in the
  // install tree.
  common::AtomicReplace(install / "bootstrap.signed", release.envelope);
}

}  // namespace roomshell::release
