#include "resources/secure_asset_store.h"

#include <uriparser/Uri.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/atomic_file.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "engine/task.h"
#include "engine/web_request.h"
#include "resources/package_reader.h"
#include "resources/resources_manager.h"
#include "resources/store_rules.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_key_material.h"

namespace roomshell {

namespace fs = std::filesystem;

namespace {

// Below this size hashing on a second thread costs more than it saves.
constexpr size_t kParallelHashThreshold = 1 << 20;

// The error of a request whose download file could not be written.
constexpr std::string_view kPartNotWritten = "Failed writing received data to disk";

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The result of a job on a thread of its own. Unlike std::async's, taking
// it never joins the thread: a thread that has handed over its result may
// still be winding down for milliseconds after a large job. A Work dropped
// before its result was taken waits for the job to end, so that nothing the
// job uses goes away under it.
template <class T>
class Work {
 public:
  explicit Work(std::future<T> result) : result_(std::move(result)) {}
  Work(Work&&) noexcept = default;
  Work& operator=(Work&&) noexcept = default;
  ~Work() {
    if (result_.valid()) result_.wait();
  }
  bool Ready() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  T Take() { return result_.get(); }

 private:
  std::future<T> result_;
};

// Starts `job` on a new thread. The job's captures are released on that
// thread before its result is handed over.
template <class F>
Work<std::invoke_result_t<F&>> OnWorker(F job) {
  using T = std::invoke_result_t<F&>;
  std::promise<T> promise;
  Work<T> work(promise.get_future());
  std::thread([promise = std::move(promise), job = std::optional<F>(std::move(job))]() mutable {
    try {
      T value = (*job)();
      job.reset();
      promise.set_value(std::move(value));
    } catch (...) {
      job.reset();
      promise.set_exception(std::current_exception());
    }
  }).detach();
  return work;
}

std::string TrimSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

const StoreRegistry kNothingRegistered;

// Frees a replaced registry off the main thread: one of a large module holds
// tens of thousands of nodes. The previous one has long been freed when the
// next comes.
void Retire(std::shared_ptr<const StoreRegistry> old) {
  static std::future<void> retiring;
  if (!old || old.use_count() > 1) return;
  try {
    retiring = std::async(std::launch::async, [old = std::move(old)]() mutable { old.reset(); });
  } catch (const std::system_error&) {
    // No thread to spare: it is freed here.
  }
}

}  // namespace

// A package decrypted and indexed on a worker, with its registration planned
// there against the registry of the moment (`base`): the main thread then
// only swaps the planned registry in, unless another registration came
// first.
struct SecureAssetStore::Decoded {
  std::optional<common::Bytes> plaintext;
  std::string error;  // why Decode or the top-level Index failed, for the log
  std::shared_ptr<const StoreRegistry> base;
  std::shared_ptr<const StoreRegistry> planned;
  std::optional<std::string> plan_error;  // the rule `base` broke
  // Whether the worker made the package the module's cache file (it does
  // once the package has passed and its plan holds), and why it could not.
  bool stored = false;
  std::optional<std::string> store_error;
};

// What a worker hands back for a cache or ".part" file.
struct SecureAssetStore::Fetched {
  bool readable = false;  // the file had the right length and could be read
  Decoded decoded;
};

// One EnsureModuleCore's work: the module as listed when it started, its
// files, and the request in flight (released by the task's guard).
struct SecureAssetStore::Attempt {
  Module module;
  ManifestPtr manifest;
  std::string cache;
  std::string part;
  uint64_t started = 0;
  ProgressCallback progress;
  std::shared_ptr<engine::WebRequest> request;
  // A Configure since the start: the attempt no longer belongs to the
  // adopted release and ends without reporting (the caller retries).
  bool Stale() const { return generation != started; }
};

// What one package source made of an attempt: go on to the next source,
// finish with a message (none: the module is available), or stop unheard.
struct SecureAssetStore::Outcome {
  enum class Kind { NextSource, Finished, Stale };
  Kind kind = Kind::NextSource;
  std::optional<std::string> message;
  void Finish(std::optional<std::string> m) {
    kind = Kind::Finished;
    message = std::move(m);
  }
};

std::string SecureAssetStore::CacheRoot() {
  return engine::Paths::persistentDataPath() + "/SecurePack/v1/" +
         nimbra::host::ResourcesManager::OS_Dir + "/";
}

std::string SecureAssetStore::LocalUrl(std::string_view path) {
  if (path.starts_with("jar:") || path.starts_with("file:")) return std::string(path);
  std::error_code ec;
  std::string absolute = fs::absolute(fs::path(path), ec).string();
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

void SecureAssetStore::Configure(ManifestPtr manifest) {
  _manifest = std::move(manifest);
  registry.reset();
  loaded.clear();
  plaintext.clear();
  recent.clear();
  pending.clear();
  ++generation;
  std::error_code ec;
  std::string root = CacheRoot();
  fs::create_directories(root, ec);
  if (ec) throw common::IOException("cannot create directory '" + root + "': " + ec.message());
}

std::optional<std::string> SecureAssetStore::LocalVersion(std::string_view path) {
  std::string key = TrimSlashes(std::string(path));
  if (!_manifest || !loaded.contains(key)) return std::nullopt;
  auto it = _manifest->Modules.find(key);
  if (it == _manifest->Modules.end()) return std::nullopt;
  return it->second.Version;
}

std::string SecureAssetStore::CacheFile(const Module& module) {
  return CacheRoot() + module.Sha256 + ".enc";
}

common::Bytes SecureAssetStore::Decode(const Module& module, std::span<const uint8_t> bytes,
                                       std::future<std::string> digest,
                                       std::future<PackageReader::Tag> tag) {
  if (bytes.size() != static_cast<size_t>(module.Size))
    throw common::InvalidDataException("Encrypted package digest rejected");
  // The digest and the tag each cover the whole package; computing them at
  // once (or both while reading) halves the wait for a large one. The digest
  // still decides first.
  if (!digest.valid() && bytes.size() >= kParallelHashThreshold)
    digest = std::async(std::launch::async, [bytes] { return SecureReleaseCrypto::Hash(bytes); });
  common::Bytes plain;
  std::exception_ptr decrypt_error;
  try {
    if (tag.valid()) {
      plain = SecureReleaseCrypto::DecryptWithTag(bytes, SecureReleaseKeyMaterial::KeyId,
                                                  SecureReleaseKeyMaterial::EncryptionKey(),
                                                  [&tag] { return tag.get(); });
    } else {
      plain = SecureReleaseCrypto::Decrypt(bytes, SecureReleaseKeyMaterial::KeyId,
                                           SecureReleaseKeyMaterial::EncryptionKey(),
                                           SecureReleaseKeyMaterial::AuthenticationKey());
    }
  } catch (...) {
    decrypt_error = std::current_exception();
  }
  std::string hash = digest.valid() ? digest.get() : SecureReleaseCrypto::Hash(bytes);
  if (hash != module.Sha256)
    throw common::InvalidDataException("Encrypted package digest rejected");
  if (decrypt_error) std::rethrow_exception(decrypt_error);
  return plain;
}

namespace {

// The pack tables of a decoded package: the top-level table (whose errors
// are thrown) and that of its "lua_pack" (whose error is kept for
// registration to meet in table order).
ModuleTable IndexTable(const common::Bytes& plaintext) {
  ModuleTable table;
  table.entries = SecureReleaseCrypto::Index(plaintext, 0, -1);
  for (const SecureReleaseCrypto::Entry& entry : table.entries) {
    if (entry.Name != "lua_pack") continue;
    try {
      table.lua = SecureReleaseCrypto::Index(plaintext, entry.Offset, entry.Length);
    } catch (const std::exception& e) {
      table.lua_error = e.what();
    }
  }
  return table;
}

}  // namespace

void SecureAssetStore::Prepare(const Module& module, Decoded& decoded) {
  if (!decoded.plaintext) return;
  // The table goes with this frame, so that a large one is freed here and
  // not on the main thread; a plan made again there indexes again.
  ModuleTable table;
  try {
    table = IndexTable(*decoded.plaintext);
  } catch (const std::exception& e) {
    decoded.error = e.what();
    decoded.plaintext.reset();
    return;
  }
  try {
    decoded.planned = std::make_shared<const StoreRegistry>(store_rules::WithModule(
        decoded.base ? *decoded.base : kNothingRegistered, module.Path, table));
  } catch (const std::exception& e) {
    decoded.plan_error = e.what();
  }
}

const StoreRegistry& SecureAssetStore::Registered() {
  return registry ? *registry : kNothingRegistered;
}

void SecureAssetStore::Register(const Module& module, Decoded decoded) {
  if (decoded.base != registry) {
    // Another module was registered or forgotten since the plan was made.
    decoded.planned = std::make_shared<const StoreRegistry>(
        store_rules::WithModule(Registered(), module.Path, IndexTable(*decoded.plaintext)));
  } else if (decoded.plan_error) {
    throw common::InvalidDataException(*decoded.plan_error);
  }
  decoded.base.reset();
  Retire(std::exchange(registry, std::move(decoded.planned)));
  Remember(module.Path, std::move(*decoded.plaintext));
  loaded.insert(module.Path);
}

std::optional<std::string> SecureAssetStore::TryRegister(const Module& module, Decoded decoded) {
  std::string why = std::move(decoded.error);
  if (decoded.plaintext) {
    try {
      Register(module, std::move(decoded));
      return std::nullopt;
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  engine::Log::Warning("[SecureRelease] module " + module.Path + " rejected: " + why);
  return std::string(kVerifyFailed);
}

void SecureAssetStore::Remember(const std::string& module_path, common::Bytes decoded) {
  plaintext.insert_or_assign(module_path, std::move(decoded));
  recent.remove(module_path);
  recent.push_back(module_path);
  std::vector<int64_t> sizes;
  for (const std::string& path : recent)
    sizes.push_back(static_cast<int64_t>(plaintext.find(path)->second.size()));
  const size_t evicted = store_rules::EvictionCount(sizes, MaxCachedPackages, MaxCachedBytes);
  for (size_t i = 0; i < evicted; ++i) {
    plaintext.erase(recent.front());
    recent.pop_front();
  }
}

void SecureAssetStore::Forget(const std::string& module_path) {
  registry =
      std::make_shared<const StoreRegistry>(store_rules::WithoutModule(Registered(), module_path));
  loaded.erase(module_path);
  plaintext.erase(module_path);
  recent.remove(module_path);
}

common::Bytes SecureAssetStore::Read(const Reference& reference) {
  auto it = plaintext.find(reference.Module);
  if (it != plaintext.end()) {
    recent.remove(reference.Module);
    recent.push_back(reference.Module);
  } else {
    const Module& module = _manifest->Modules.at(reference.Module);
    auto decode = [&module](std::span<const uint8_t> bytes, std::future<std::string> digest,
                            std::future<PackageReader::Tag> tag) {
      return Decode(module, bytes, std::move(digest), std::move(tag));
    };
    std::optional<PackageReader::Result> read =
        PackageReader::Read(CacheFile(module), module.Size, decode);
    if (!read) throw common::InvalidDataException("Cached encrypted module length changed");
    if (read->error) std::rethrow_exception(read->error);
    Remember(reference.Module, std::move(*read->plaintext));
    it = plaintext.find(reference.Module);
  }
  const common::Bytes& package = it->second;
  auto first = package.begin() + reference.Offset;
  return common::Bytes(first, first + reference.Length);
}

std::optional<common::Bytes> SecureAssetStore::ReadResource(std::string_view path) {
  SecureReleaseCrypto::SafePath(path);
  const StoreRegistry::References& files = Registered().files;
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return Read(it->second);
}

common::Bytes SecureAssetStore::ReadLua(std::string_view path) {
  std::string name(path);
  if (!name.ends_with(".lua")) name += ".lua";
  name = SecureReleaseCrypto::LuaPath(name);
  const StoreRegistry::References& scripts = Registered().scripts;
  auto it = scripts.find(name);
  if (it == scripts.end()) throw LuaFileNotFoundException(kLuaMissing, name);
  return Read(it->second);
}

int SecureAssetStore::RemoveUnlistedPackages(const SecureReleaseManifest& installed) {
  if (!_manifest) return 0;
  std::set<std::string, std::less<>> listed;
  for (const SecureReleaseManifest* release : {_manifest.get(), &installed})
    for (const auto& [path, module] : release->Modules) listed.insert(module.Sha256);
  const std::string root = CacheRoot();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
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
    if (fs::remove(root + name, ec))
      ++removed;
    else if (ec)
      engine::Log::Warning("[SecureRelease] cannot remove " + name + ": " + ec.message());
  }
  return removed;
}

std::vector<std::string> SecureAssetStore::ResidentPackages() {
  return {recent.begin(), recent.end()};
}

engine::Task SecureAssetStore::EnsureModule(std::string path, ProgressCallback progress,
                                            DoneCallback done) {
  auto reported = std::make_shared<bool>(false);
  std::optional<std::string> recorded;
  {
    engine::Task core =
        EnsureModuleCore(std::move(path), std::move(progress),
                         [reported, done](const std::optional<std::string>& message) {
                           *reported = true;
                           if (done) done(message);
                         });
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
  if (!*reported && done) done(recorded.value_or(kNotCompleted));
}

namespace {

// The cleanup of a running EnsureModuleCore, whatever ends it: release the
// request, leave `pending`, delete the ".part" file.
class PendingGuard {
 public:
  PendingGuard(std::set<std::string, std::less<>>& pending, std::string path, std::string part,
               const uint64_t& generation, std::shared_ptr<engine::WebRequest>& request)
      : pending_(pending),
        path_(std::move(path)),
        part_(std::move(part)),
        generation_(generation),
        started_(generation),
        request_(request) {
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
    RemoveQuietly(part_);
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  std::set<std::string, std::less<>>& pending_;
  std::string path_;
  std::string part_;
  const uint64_t& generation_;
  uint64_t started_;
  std::shared_ptr<engine::WebRequest>& request_;
};

}  // namespace

SecureAssetStore::Fetched SecureAssetStore::ReadAndPrepare(
    const Module& module, const std::string& file, std::shared_ptr<const StoreRegistry> base) {
  Fetched fetched;
  auto decode = [&module](std::span<const uint8_t> bytes, std::future<std::string> digest,
                          std::future<PackageReader::Tag> tag) {
    return Decode(module, bytes, std::move(digest), std::move(tag));
  };
  try {
    if (std::optional<PackageReader::Result> read =
            PackageReader::Read(file, module.Size, decode)) {
      fetched.readable = true;
      fetched.decoded.plaintext = std::move(read->plaintext);
      if (read->error) {
        try {
          std::rethrow_exception(read->error);
        } catch (const std::exception& e) {
          fetched.decoded.error = e.what();
        }
      }
      fetched.decoded.base = std::move(base);
      Prepare(module, fetched.decoded);
    }
  } catch (const std::exception&) {
    fetched.readable = false;
  }
  return fetched;
}

void SecureAssetStore::StoreOnWorker(Decoded& decoded, const std::function<void()>& store) {
  if (!decoded.plaintext || decoded.plan_error) return;
  try {
    store();
    decoded.stored = true;
  } catch (const std::exception& e) {
    decoded.store_error = e.what();
  }
}

std::optional<std::string> SecureAssetStore::Commit(Attempt& a, Decoded decoded,
                                                    const std::function<void()>& store_here) {
  if (decoded.store_error) {
    engine::Log::Warning("[SecureRelease] cannot store " + a.module.Path + ": " +
                         *decoded.store_error);
    return std::string(kCannotSave);
  }
  const bool stored = decoded.stored;
  if (auto failure = TryRegister(a.module, std::move(decoded))) {
    if (stored) RemoveQuietly(a.cache);
    return failure;
  }
  if (!stored) {
    // Planned against a registry that changed meanwhile: only now is it
    // known to register.
    try {
      store_here();
    } catch (const std::exception& e) {
      engine::Log::Warning("[SecureRelease] cannot store " + a.module.Path + ": " + e.what());
      Forget(a.module.Path);
      return std::string(kCannotSave);
    }
  }
  if (a.progress) a.progress(1.0f);
  return std::nullopt;
}

engine::Task SecureAssetStore::FromCache(Attempt& a, Outcome& out) {
  std::error_code ec;
  if (!fs::exists(a.cache, ec)) co_return;
  auto work = OnWorker([module = a.module, cache = a.cache, base = registry] {
    return ReadAndPrepare(module, cache, base);
  });
  while (!work.Ready()) co_yield engine::NextFrame{};
  Fetched fetched = work.Take();
  if (a.Stale()) {
    out.kind = Outcome::Kind::Stale;
    co_return;
  }
  if (fetched.readable && !TryRegister(a.module, std::move(fetched.decoded))) {
    out.Finish(std::nullopt);
    co_return;
  }
  RemoveQuietly(a.cache);
}

engine::Task SecureAssetStore::FromShipped(Attempt& a, Outcome& out) {
  std::shared_ptr<engine::WebRequest> shipped = engine::WebRequest::Get(
      LocalUrl(engine::Paths::installedDataPath() + "/secure/" + a.module.Url));
  shipped->timeout = 20;
  a.request = shipped;
  co_yield shipped;
  if (a.Stale()) {
    out.kind = Outcome::Kind::Stale;
    co_return;
  }
  if (shipped->result() != engine::WebRequest::Result::Success) {
    shipped->Dispose();
    a.request.reset();
    co_return;
  }
  // Present: verified, and stored from the request's own body without a
  // copy, on the worker.
  auto store = [cache = a.cache, shipped] {
    std::span<const uint8_t> body = shipped->data();
    common::AtomicReplace(cache,
                          std::span(reinterpret_cast<const std::byte*>(body.data()), body.size()),
                          ".verified");
  };
  auto work = OnWorker([module = a.module, shipped, base = registry, store] {
    Decoded decoded;
    try {
      decoded.plaintext = Decode(module, shipped->data());
    } catch (const std::exception& e) {
      decoded.error = e.what();
    }
    decoded.base = base;
    Prepare(module, decoded);
    StoreOnWorker(decoded, store);
    return decoded;
  });
  while (!work.Ready()) co_yield engine::NextFrame{};
  Decoded decoded = work.Take();
  if (a.Stale()) {
    out.kind = Outcome::Kind::Stale;
    co_return;
  }
  out.Finish(Commit(a, std::move(decoded), store));
  a.request.reset();
  shipped->Dispose();
}

engine::Task SecureAssetStore::FromChannel(Attempt& a, Outcome& out) {
  a.request = engine::WebRequest::Get(a.manifest->ChannelUrl + "/" + a.module.Url);
  a.request->redirectLimit = 0;
  a.request->timeout = 900;
  a.request->SetDownloadFile(a.part, /*remove_on_abort_or_fail=*/true);
  a.request->Send();
  while (!a.request->isDone()) {
    if (a.progress) a.progress(a.request->downloadProgress());
    // More bytes than the package's exact length can never verify; stop
    // before they fill the disk.
    if (a.request->downloadedBytes() > static_cast<uint64_t>(a.module.Size)) {
      engine::Log::Warning("[SecureRelease] download of " + a.module.Path +
                           " is longer than the release says; stopped");
      a.request->Dispose();  // aborts it and removes the ".part" file
      a.request.reset();
      RemoveQuietly(a.part);
      out.Finish(kDownloadIncomplete);
      co_return;
    }
    co_yield engine::NextFrame{};
    if (a.Stale()) {
      out.kind = Outcome::Kind::Stale;
      co_return;
    }
  }
  const bool succeeded = a.request->result() == engine::WebRequest::Result::Success;
  // A ".part" file that could not be written is a full disk, not the
  // network: the answer is the one for a package that cannot be stored.
  const bool not_written = !succeeded && a.request->error() == kPartNotWritten;
  if (!succeeded)
    engine::Log::Warning("[SecureRelease] download of " + a.module.Path +
                         " failed: " + a.request->error());
  a.request->Dispose();
  a.request.reset();
  if (!succeeded) {
    out.Finish(not_written ? kCannotSave : kDownloadFailed);
    co_return;
  }
  // The verified ".part" file becomes the cache file where it lies, on the
  // worker that verified it: fsync, rename, fsync of the folder.
  auto store = [part = a.part, cache = a.cache] {
    common::SyncFile(part);
    common::AtomicRename(part, cache);
  };
  auto work = OnWorker([module = a.module, part = a.part, base = registry, store] {
    Fetched fetched = ReadAndPrepare(module, part, base);
    if (fetched.readable) StoreOnWorker(fetched.decoded, store);
    return fetched;
  });
  while (!work.Ready()) co_yield engine::NextFrame{};
  Fetched fetched = work.Take();
  if (a.Stale()) {
    RemoveQuietly(a.part);
    out.kind = Outcome::Kind::Stale;
    co_return;
  }
  if (!fetched.readable) {
    RemoveQuietly(a.part);
    out.Finish(kDownloadIncomplete);
    co_return;
  }
  out.Finish(Commit(a, std::move(fetched.decoded), store));
  RemoveQuietly(a.part);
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
  Attempt attempt{*listed,
                  _manifest,
                  CacheFile(*listed),
                  CacheFile(*listed) + ".part",
                  generation,
                  std::move(progress),
                  nullptr};

  while (pending.contains(path)) {
    co_yield engine::NextFrame{};
    if (attempt.Stale()) co_return;
  }
  if (loaded.contains(path)) {
    done(std::nullopt);
    co_return;
  }

  PendingGuard guard(pending, path, attempt.part, generation, attempt.request);
  Outcome outcome;
  co_yield FromCache(attempt, outcome);  // trusted only after the full verification
  if (outcome.kind == Outcome::Kind::NextSource) co_yield FromShipped(attempt, outcome);
  if (outcome.kind == Outcome::Kind::NextSource) co_yield FromChannel(attempt, outcome);
  if (outcome.kind == Outcome::Kind::Finished) done(outcome.message);
}

}  // namespace roomshell
