/*
 * Keeps the modules of the adopted release ready to read. A module becomes available when
 * EnsureModule runs its package sources, which decode on workers and come back through the sink to
 * Commit and Register on the main thread. Register swaps in a new immutable registry, and
 * ReadResource and ReadLua look paths up there and cut the bytes out of a small cache of decoded
 * packages, reading a package file again when it has been evicted. Configure or ServeUnverified
 * must adopt a release first; each raises the generation count, by which running attempts notice
 * that they are out of date.
 */
#include "resources/secure_asset_store.h"

#include <uriparser/Uri.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "engine/log.h"
#include "engine/paths.h"
#include "engine/task.h"
#include "engine/web_request.h"
#include "engine/worker.h"
#include "resources/package_reader.h"
#include "resources/package_source.h"
#include "resources/resources_manager.h"
#include "resources/store_rules.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_key_material.h"

namespace roomshell {

namespace fs = std::filesystem;

namespace {

using package_check::RemoveQuietly;

// Cuts trailing slashes only, so "base/ui//" and "base/ui" name the same module; a path of nothing
// but slashes becomes empty.
std::string TrimSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Stands in while `registry` is null, so lookups need no null check.
const StoreRegistry kNothingRegistered;

// The fixed message of a refused package, with what it means for the
// person who built the release.
std::string WithCause(std::string why) {
  // The comparisons below match the whole text of the errors thrown during decoding. A message
  // reworded there falls through to the last return and is logged without its cause.
  const std::string keys = " (key set " + std::string(SecureReleaseKeyMaterial::KeyId) + ")";
  if (why == "Package authentication rejected") {
    return why + ": its authentication tag does not match this client's key" + keys +
           "; the signed release lists this very package, so it was built with another key set "
           "than the client's";
  }
  if (why == "Unknown content key") {
    return why + ": it was encrypted for another key set than this client's" + keys;
  }
  if (why == "Encrypted package digest rejected") {
    return why +
           ": its size or SHA-256 is not the one its release lists (a changed or damaged "
           "file)";
  }
  return why;
}

}  // namespace

// The store's side of its package sources: the registry to plan against,
// registration, and Commit.
class SecureAssetStore::StoreSink final : public PackageSink {
 public:
  // The shared pointer keeps a worker's snapshot alive while the main thread replaces the
  // registry. It is null until something is registered, and Register later compares this same
  // pointer.
  std::shared_ptr<const StoreRegistry> Base() const override { return registry; }
  std::optional<std::string> TryRegister(const Module& module, DecodedPackage decoded) override {
    return SecureAssetStore::TryRegister(module, std::move(decoded));
  }
  std::optional<std::string> Commit(StoreAttempt& attempt, DecodedPackage decoded,
                                    const std::function<void()>& store_here) override {
    return SecureAssetStore::Commit(attempt, std::move(decoded), store_here);
  }
};

// A function-local static, because the sources in EnsureModuleCore are static too and keep a
// reference to it.
PackageSink& SecureAssetStore::Sink() {
  static StoreSink sink;
  return sink;
}

std::string SecureAssetStore::CacheRoot() {
  return engine::Paths::persistentDataPath() + "/SecurePack/v1/" +
         nimbra::host::ResourcesManager::OS_Dir + "/";
}

std::string SecureAssetStore::LocalUrl(std::string_view path) {
  if (path.starts_with("jar:") || path.starts_with("file:")) return std::string(path);
  std::error_code ec;
  std::string absolute = fs::absolute(fs::path(path), ec).string();
  // When the path cannot be made absolute, the path as given is converted instead.
  if (ec) absolute = std::string(path);
  std::string uri(7 + 3 * absolute.size() + 1, '\0');
  if (uriUnixFilenameToUriStringA(absolute.c_str(), uri.data()) != URI_SUCCESS)
    throw common::ArgumentException("Cannot form a file URI for '" + absolute + "'");
  uri.resize(std::strlen(uri.c_str()));
  return uri;
}

SecureAssetStore::ManifestPtr SecureAssetStore::Parse(std::string_view envelope) {
  common::Bytes modulus = common::Base64Decode(SecureReleaseKeyMaterial::Modulus);
  common::Bytes exponent = common::Base64Decode(SecureReleaseKeyMaterial::Exponent);
  return SecureReleaseManifest::Parse(envelope, nimbra::host::ResourcesManager::OS_Dir, modulus,
                                      exponent);
}

// Drops all that belonged to the former release, so modules must be ensured again. The directory
// comes last: when creating it throws, the new manifest is already adopted and older attempts are
// already stale.
void SecureAssetStore::Configure(ManifestPtr manifest) {
  _manifest = std::move(manifest);
  unverified.reset();
  registry.reset();
  loaded.clear();
  plaintext.clear();
  recent.clear();
  // Tasks of the former release may still be running; their guards see the changed generation and
  // leave this set alone.
  pending.clear();
  installed_only.clear();
  ++generation;
  std::error_code ec;
  std::string root = CacheRoot();
  fs::create_directories(root, ec);
  if (ec) throw common::IOException("cannot create directory '" + root + "': " + ec.message());
}

void SecureAssetStore::ServeUnverified(ManifestPtr manifest,
                                       std::shared_ptr<const UnverifiedFiles> files) {
  // A development run that serves its sources anew keeps the modules the
  // game has prepared, as far as the new release still lists them.
  std::set<std::string, std::less<>> kept;
  // Worked out before the members below are replaced, since it needs the old `loaded` and the old
  // mode. With a and b loaded and a new release listing b and c, only b is kept; coming from
  // verified packages, nothing is.
  if (unverified && manifest) {
    for (const std::string& path : loaded)
      if (manifest->Modules.contains(path)) kept.insert(path);
  }
  _manifest = std::move(manifest);
  unverified = std::move(files);
  registry.reset();
  loaded = std::move(kept);
  plaintext.clear();
  recent.clear();
  pending.clear();
  ++generation;
}

// Gives a version only for a module that is both listed and loaded; a listed module not yet made
// available has none.
std::optional<std::string> SecureAssetStore::LocalVersion(std::string_view path) {
  std::string key = TrimSlashes(std::string(path));
  if (!_manifest || !loaded.contains(key)) return std::nullopt;
  auto it = _manifest->Modules.find(key);
  if (it == _manifest->Modules.end()) return std::nullopt;
  return it->second.Version;
}

// The name comes from the content's hash, so a changed package gets a new file and never
// overwrites the one another release lists.
std::string SecureAssetStore::CacheFile(const Module& module) {
  return CacheRoot() + module.Sha256 + ".enc";
}

const StoreRegistry& SecureAssetStore::Registered() {
  return registry ? *registry : kNothingRegistered;
}

void SecureAssetStore::Register(const Module& module, DecodedPackage decoded) {
  // Compares pointers, not contents. If two modules were planned against the same registry, the
  // first to register replaces it, and the second is planned again here; otherwise its swap would
  // lose the first module's entries. A plan error made against an old base is ignored for the same
  // reason.
  if (decoded.base != registry) {
    // Another module was registered or forgotten since the plan was made.
    decoded.planned = std::make_shared<const StoreRegistry>(store_rules::WithModule(
        Registered(), module.Path, package_check::IndexTable(decoded.plaintext->span())));
  } else if (decoded.plan_error) {
    throw common::InvalidDataException(*decoded.plan_error);
  }
  // In the usual case this is a second reference to the registry being replaced. Held any longer,
  // it could be the last one and free the nodes here on the main thread.
  decoded.base.reset();
  // A replaced registry of a large module holds tens of thousands of
  // nodes: it is freed off the main thread.
  engine::Retire(std::exchange(registry, std::move(decoded.planned)));
  Remember(module.Path, std::move(*decoded.plaintext));
  loaded.insert(module.Path);
}

std::optional<std::string> SecureAssetStore::TryRegister(const Module& module,
                                                         DecodedPackage decoded) {
  // Taken out before `decoded` is moved away. It is the reason logged when there is no plaintext;
  // a refusal by Register replaces it.
  std::string why = std::move(decoded.error);
  if (decoded.plaintext) {
    try {
      Register(module, std::move(decoded));
      return std::nullopt;
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  engine::Log::Warning("[SecureRelease] module " + module.Path +
                       " rejected: " + WithCause(std::move(why)));
  // The user gets this fixed message; the cause goes to the log alone.
  return std::string(kVerifyFailed);
}

void SecureAssetStore::Remember(const std::string& module_path, PackageBuffer decoded) {
  plaintext.insert_or_assign(module_path, std::move(decoded));
  // Removing before appending keeps one entry per module and makes it the newest: with a, b in the
  // list, remembering a gives b, a, and b is the first to go.
  recent.remove(module_path);
  recent.push_back(module_path);
  std::vector<int64_t> sizes;
  for (const std::string& path : recent)
    sizes.push_back(static_cast<int64_t>(plaintext.find(path)->second.size()));
  // The sizes run from oldest to newest, matching the removal from the front below. Read uses the
  // newest entry straight after this call, so the count must leave that one in place.
  const size_t evicted = store_rules::EvictionCount(sizes, MaxCachedPackages, MaxCachedBytes);
  for (size_t i = 0; i < evicted; ++i) {
    plaintext.erase(recent.front());
    recent.pop_front();
  }
}

// Undoes Register when Commit finds that the package cannot be stored. The registry is rebuilt
// rather than edited, because workers may hold the current one.
void SecureAssetStore::Forget(const std::string& module_path) {
  registry =
      std::make_shared<const StoreRegistry>(store_rules::WithoutModule(Registered(), module_path));
  loaded.erase(module_path);
  plaintext.erase(module_path);
  recent.remove(module_path);
  installed_only.erase(module_path);
}

common::Bytes SecureAssetStore::Read(const Reference& reference) {
  auto it = plaintext.find(reference.Module);
  if (it != plaintext.end()) {
    recent.remove(reference.Module);
    recent.push_back(reference.Module);
  } else {
    // The lambda keeps a reference into the manifest, which stays valid because the read finishes
    // before this function returns.
    const Module& module = _manifest->Modules.at(reference.Module);
    auto decode = [&module](std::span<const uint8_t> bytes, std::future<std::string> digest,
                            std::future<PackageReader::Tag> tag) {
      return package_check::Decode(module, bytes, std::move(digest), std::move(tag));
    };
    // A module that could not be cached has no cache file and is read from its installed copy.
    // Either file goes through the full decode again.
    auto installed = installed_only.find(reference.Module);
    std::optional<PackageReader::Result> read = PackageReader::Read(
        installed != installed_only.end() ? installed->second : CacheFile(module), module.Size,
        decode);
    if (!read) throw common::InvalidDataException("Cached encrypted module length changed");
    if (read->error) std::rethrow_exception(read->error);
    Remember(reference.Module, std::move(*read->plaintext));
    it = plaintext.find(reference.Module);
  }
  // Returns a copy, because a later read may evict the package. Offset 100 and length 20 give
  // bytes 100 to 119.
  const uint8_t* first = it->second.data() + reference.Offset;
  return common::Bytes(first, first + reference.Length);
}

std::optional<common::Bytes> SecureAssetStore::ReadResource(std::string_view path) {
  // Runs before either mode looks the path up, so an unsafe path raises an error instead of
  // counting as not found.
  SecureReleaseCrypto::SafePath(path);
  if (unverified) return unverified->Resource(path);
  const StoreRegistry::References& files = Registered().files;
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return Read(it->second);
}

common::Bytes SecureAssetStore::ReadLua(std::string_view path) {
  std::string name(path);
  // "ui/main" and "ui/main.lua" ask for the same script. Unlike ReadResource, a missing script
  // throws.
  if (!name.ends_with(".lua")) name += ".lua";
  name = SecureReleaseCrypto::LuaPath(name);
  if (unverified) {
    std::optional<common::Bytes> bytes = unverified->Lua(name);
    if (!bytes) throw LuaFileNotFoundException(kLuaMissing, name);
    return std::move(*bytes);
  }
  const StoreRegistry::References& scripts = Registered().scripts;
  auto it = scripts.find(name);
  if (it == scripts.end()) throw LuaFileNotFoundException(kLuaMissing, name);
  return Read(it->second);
}

int SecureAssetStore::RemoveUnlistedPackages(const SecureReleaseManifest& installed) {
  if (!_manifest) return 0;
  std::set<std::string, std::less<>> listed;
  // Hashes of both releases are kept, so packages of the installed one survive while another is
  // adopted.
  for (const SecureReleaseManifest* release : {_manifest.get(), &installed})
    for (const auto& [path, module] : release->Modules) listed.insert(module.Sha256);
  const std::string root = CacheRoot();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A listing that broke off removes nothing.
  if (ec) {
    engine::Log::Warning("[SecureRelease] cannot list the cache: " + ec.message());
    return 0;
  }
  const std::vector<std::string> unlisted = store_rules::UnlistedPackages(names, listed);
  if (unlisted.empty()) return 0;
  engine::Log::Info("[SecureRelease] removing " + std::to_string(unlisted.size()) +
                    " cached packages no kept release lists");
  int removed = 0;
  for (const std::string& name : unlisted) {
    // A file already gone returns false without an error, so it is neither counted nor logged.
    if (fs::remove(root + name, ec))
      ++removed;
    else if (ec)
      engine::Log::Warning("[SecureRelease] cannot remove " + name + ": " + ec.message());
  }
  return removed;
}

// Ordered from the least to the most recently used, so the first is the next to be evicted.
std::vector<std::string> SecureAssetStore::ResidentPackages() {
  return {recent.begin(), recent.end()};
}

engine::Task SecureAssetStore::EnsureModule(std::string path, ProgressCallback progress,
                                            DoneCallback done) {
  // Nothing is fetched in this mode: a listed module counts as loaded at once, and the task ends
  // without yielding.
  if (unverified) {
    std::string key = TrimSlashes(path);
    const bool listed = _manifest && _manifest->Modules.contains(key);
    if (listed) loaded.insert(key);
    if (progress && listed) progress(1);
    if (done) done(listed ? std::nullopt : std::optional<std::string>(kNotInRelease));
    co_return;
  }
  // Shared with the callback below, to tell whether the core has reported yet.
  auto reported = std::make_shared<bool>(false);
  std::optional<std::string> recorded;
  {
    engine::Task core =
        EnsureModuleCore(std::move(path), std::move(progress),
                         [reported, done](const std::optional<std::string>& message) {
                           *reported = true;
                           // The flag is set first, so a callback that throws is logged as a
                           // failed task but not called a second time.
                           if (done) done(message);
                         });
    // The core is stepped by hand so that its exceptions can be caught here. After one, `more` is
    // still false and the loop ends.
    for (;;) {
      bool more = false;
      try {
        more = core.MoveNext();
      } catch (const std::exception& e) {
        engine::Log::Warning(std::string("[SecureRelease] module task failed: ") +
                             common::ErrorTypeName(e) + ": " + e.what());
        recorded = kTaskFailed;
      }
      if (!more) break;
      co_yield core.Current();
    }
  }  // disposes the core: its guard releases the request and the ".part" file
  // Covers a core that ended silently, such as a stale attempt, so that the caller still gets one
  // answer.
  if (!*reported && done) done(recorded.value_or(kNotCompleted));
}

namespace {

// The cleanup of a running EnsureModuleCore, whatever ends it: release the
// request, leave `pending`, delete the ".part" file unless it holds a
// download to continue (the request released first, so that it no longer
// writes there).
class PendingGuard {
 public:
  PendingGuard(std::set<std::string, std::less<>>& pending, std::string path, std::string part,
               const uint64_t& generation, std::shared_ptr<engine::WebRequest>& request,
               const bool& keep_part)
      : pending_(pending),
        path_(std::move(path)),
        part_(std::move(part)),
        generation_(generation),
        started_(generation),
        request_(request),
        keep_part_(keep_part) {
    pending_.insert(path_);
  }
  ~PendingGuard() {
    if (request_) {
      request_->Dispose();
      request_.reset();
    }
    // After a Configure the path may be pending for a task of the new
    // release; that entry is not ours to remove.
    if (generation_ == started_) pending_.erase(path_);
    // A download that had brought nothing yet leaves nothing to continue.
    std::error_code ec;
    // With `keep_part_` set, a file of 0 bytes is removed and one of 4096 stays. A missing file
    // sets `ec`, which is tested after the call that fills it.
    if (!keep_part_ || std::filesystem::file_size(part_, ec) == 0 || ec) RemoveQuietly(part_);
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  std::set<std::string, std::less<>>& pending_;
  std::string path_;
  std::string part_;
  // A live reference, set against the value copied into `started_`. The referenced objects must
  // outlive the guard, so the core declares its attempt before it.
  const uint64_t& generation_;
  uint64_t started_;
  std::shared_ptr<engine::WebRequest>& request_;
  const bool& keep_part_;
};

}  // namespace

std::optional<std::string> SecureAssetStore::Commit(StoreAttempt& a, DecodedPackage decoded,
                                                    const std::function<void()>& store_here) {
  // Whether a package that cannot be cached runs from the install folder.
  auto cannot_store = [&a](const std::string& why) {
    const bool installed = !a.installed_copy.empty();
    engine::Log::Warning("[SecureRelease] cannot store " + a.module.Path + ": " + why +
                         (installed
                              ? "; running it from the install folder (" + a.installed_copy + ")"
                              : std::string()));
    return installed;
  };
  bool from_install = false;
  // Without an installed copy the attempt ends here, before anything is registered.
  if (decoded.store_error) {
    if (!cannot_store(*decoded.store_error)) return std::string(kCannotSave);
    from_install = true;
  }
  // Read now, because `decoded` is moved into TryRegister.
  const bool stored = decoded.stored;
  if (auto failure = TryRegister(a.module, std::move(decoded))) {
    if (stored) RemoveQuietly(a.cache);
    return failure;
  }
  if (!stored && !from_install) {
    // Planned against a registry that changed meanwhile: only now is it
    // known to register.
    try {
      store_here();
    } catch (const std::exception& e) {
      if (!cannot_store(e.what())) {
        // The module was registered just above, so it is taken out again; Read would otherwise
        // look for a cache file that was never written.
        Forget(a.module.Path);
        return std::string(kCannotSave);
      }
      from_install = true;
    }
  }
  // From here on Read opens the installed copy for this module.
  if (from_install) installed_only.insert_or_assign(a.module.Path, a.installed_copy);
  if (a.progress) a.progress(1.0f);
  return std::nullopt;
}

// The steps of making a module available; each package source is a task of
// its own that either finishes the attempt or hands it to the next source.
engine::Task SecureAssetStore::EnsureModuleCore(std::string path, ProgressCallback progress,
                                                DoneCallback done) {
  path = TrimSlashes(std::move(path));
  const Module* listed = nullptr;
  if (_manifest) {
    auto it = _manifest->Modules.find(path);
    if (it != _manifest->Modules.end()) listed = &it->second;
  }
  if (!listed) {
    done(kNotInRelease);
    co_return;
  }
  // The attempt copies the module and shares the manifest before the first yield, as a Configure
  // during one may drop the release `listed` points into. The count is passed twice: its address
  // to watch and its value to compare.
  StoreAttempt attempt{*listed,     _manifest,  CacheFile(*listed),  CacheFile(*listed) + ".part",
                       &generation, generation, std::move(progress), nullptr,
                       {}};

  // Another task is working on this module. When it ends, either the module is loaded and this
  // task finishes below, or this task makes its own attempt.
  while (pending.contains(path)) {
    co_yield engine::NextFrame{};
    if (attempt.Stale()) co_return;
  }
  if (loaded.contains(path)) {
    done(std::nullopt);
    co_return;
  }

  // No yield separates the wait above from this entry, so two waiting tasks cannot both go ahead.
  PendingGuard guard(pending, path, attempt.part, generation, attempt.request, attempt.keep_part);
  // The sources in their fixed order; each finishes the attempt or leaves
  // it to the next.
  static const std::unique_ptr<PackageSource> sources[] = {
      MakeCacheSource(Sink()), MakeShippedSource(Sink()), MakeChannelSource(Sink())};
  SourceOutcome outcome;
  for (const std::unique_ptr<PackageSource>& source : sources) {
    if (outcome.kind != SourceOutcome::Kind::NextSource) break;
    engine::Task fetch = source->Fetch(attempt, outcome);
    // The outcome is read on resuming, so whoever drives this task must have run the fetch to its
    // end by then.
    co_yield fetch;
  }
  // A stale outcome, or one that no source finished, reports nothing here; EnsureModule then
  // answers for it.
  if (outcome.kind == SourceOutcome::Kind::Finished) done(outcome.message);
}

}  // namespace roomshell
