// SecureAssetStore: the only way the client reaches the code and data of a
// release. Given the adopted manifest it makes modules available on request
// (EnsureModule): it takes each module's encrypted package from the cache
// directory, else from the copy installed with the client, else from the
// release channel, always in that order; verifies size and SHA-256 against
// the manifest, decrypts and authenticates it, indexes its pack table and
// registers every file under its path. Reads then return a fresh copy of one
// file, sliced from the decrypted package kept in a small in-memory cache
// (at most 3 packages and 64 MiB, the latest always kept, least recently
// used out first) or, once evicted, re-read from the cache file and verified
// again. A module the client installed whose cache file cannot be written
// (a full disk) runs from its installed copy instead, with a warning, and
// is re-read from there.
//
// Callers: the secure bootstrap (Parse, Configure, CacheRoot, LocalUrl,
// EnsureModule for base modules), the extension loader (EnsureModule,
// LocalVersion), the Lua loader (ReadLua) and the resource manager
// (ReadResource).
//
// Cache directory (CacheRoot): <persistent data>/SecurePack/v1/<OS_Dir>/.
//   <sha256>.enc        a module's encrypted package exactly as released
//   <sha256>.enc.part   a channel download in progress; kept when the
//                       download broke off (to be continued with a range
//                       request), gone once it is verified, refused, or
//                       runs longer than the package's length
//   <sha256>.enc.verified  the client's own copy being written; renamed
//                       over the .enc at once (fsync before rename)
// A verified download is not written again: its .part file is fsynced and
// renamed over the .enc, and the folder fsynced. Packages that neither the
// adopted release nor the client's own release lists are removed once the
// adopted release has been kept (RemoveUnlistedPackages).
//
// Sources: the cache, the shipped copy and the channel are package sources
// (resources/package_source.h, one file each) that EnsureModule tries in
// that order; they verify on workers and hand results back to the store,
// which alone registers.
//
// Threads: state is touched on the main thread only. EnsureModule reads,
// hashes and decrypts on a worker thread while its stepped task waits frame
// by frame; the same worker indexes the package, builds the registry the
// module would make (the maps of files and Lua files, replaced whole) and,
// once the package has passed, makes it the cache file (the order of
// common/atomic_file: write or download, fsync, rename, fsync of the
// folder). The main thread then only swaps the new registry in and keeps the
// plaintext; it plans again itself only when another registration came
// first. A package file is read once: its SHA-256 and HMAC are computed by
// helper threads as the bytes arrive, and decryption prepares its output
// meanwhile. Reads (ReadResource, ReadLua) are synchronous; one that
// re-reads an evicted package uses the same helpers and returns when they
// are done.
//
// Development runs (roomshell --dev) serve a release from its sources
// instead: ServeUnverified adopts an unsigned manifest and a file source;
// nothing is verified, nothing is written, and EnsureModule finishes at
// once for a listed module. Configure ends it.
//
// The class is static; Configure starts over with a new manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "resources/package_buffer.h"
#include "secure/secure_release_manifest.h"

namespace engine {
class Task;
}

namespace roomshell {

struct StoreRegistry;
struct DecodedPackage;
struct StoreAttempt;
class PackageSink;

// A Lua file no loaded module provides; FileName() is its normalized name.
class LuaFileNotFoundException : public common::FileNotFoundException {
 public:
  LuaFileNotFoundException(const std::string& message, std::string file_name)
      : common::FileNotFoundException(message), file_name_(std::move(file_name)) {}
  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
};

class SecureAssetStore {
 public:
  // The files of a release served as they are (development runs).
  class UnverifiedFiles {
   public:
    virtual ~UnverifiedFiles() = default;
    // A resource by its store path; none when absent.
    virtual std::optional<common::Bytes> Resource(std::string_view path) const = 0;
    // A Lua file by its normalized name ("game/main.lua"); none when absent.
    virtual std::optional<common::Bytes> Lua(std::string_view name) const = 0;
  };

  // Where one registered file lives in its module's decrypted package.
  class Reference {
   public:
    std::string Module;
    int32_t Offset = 0;
    int32_t Length = 0;
  };

  using ManifestPtr = std::shared_ptr<const SecureReleaseManifest>;
  using ProgressCallback = std::function<void(float)>;
  // None on success, else a message for the user.
  using DoneCallback = std::function<void(const std::optional<std::string>&)>;

  static constexpr int32_t MaxCachedPackages = 3;
  static constexpr int64_t MaxCachedBytes = 67108864;  // 64 MiB

  // Messages handed to EnsureModule's done callback.
  static constexpr const char* kNotInRelease = "此资源未包含在可信更新中，请重新打开应用。 ";
  static constexpr const char* kDownloadFailed = "更新下载失败，请检查网络后重试。";
  static constexpr const char* kDownloadIncomplete = "更新下载不完整，请重试。";
  static constexpr const char* kVerifyFailed = "更新资源校验失败，请重试或重新下载安装包。";
  static constexpr const char* kCannotSave = "无法保存更新，请检查可用空间后重试。";
  static constexpr const char* kTaskFailed = "更新资源验证失败或空间不足，请重试。";
  static constexpr const char* kNotCompleted = "更新资源未能完成，请重试。";
  static constexpr const char* kLuaMissing = "Lua module absent from authenticated release";

  // The adopted release; null until configured.
  static const ManifestPtr& Manifest() { return _manifest; }
  // <persistent data>/SecurePack/v1/<OS_Dir>/, computed on each use.
  static std::string CacheRoot();
  // A URL for a local file: "jar:" and "file:" URLs unchanged, anything
  // else as an absolute file URI (relative paths against the working
  // directory).
  static std::string LocalUrl(std::string_view path);
  // Parses and verifies an envelope for the platform OS_Dir with the
  // built-in release key. Errors pass through.
  static ManifestPtr Parse(std::string_view envelope);
  // Adopts `manifest`, forgets every registration and cached package, and
  // creates the cache directory (IOException when it cannot).
  static void Configure(ManifestPtr manifest);
  // Serves `files` as the release `manifest` describes, until the next
  // Configure or ServeUnverified. Forgets every registration; touches no
  // file.
  static void ServeUnverified(ManifestPtr manifest, std::shared_ptr<const UnverifiedFiles> files);
  // The release's version text of a module registered since the last
  // Configure (trailing "/" of `path` ignored); none otherwise.
  static std::optional<std::string> LocalVersion(std::string_view path);

  // Makes the module available. The caller runs the returned task to its
  // end; `done` is called exactly once (none on success), `progress`, when
  // set, receives download fractions 0..1 and 1 at the end of a fetch.
  static engine::Task EnsureModule(std::string path, ProgressCallback progress, DoneCallback done);

  // A copy of a registered resource file; none when no loaded module holds
  // `path`. Unsafe paths throw SafePath's error; an evicted package whose
  // cache file was changed or removed throws InvalidDataException,
  // CryptographicException or an IO error.
  static std::optional<common::Bytes> ReadResource(std::string_view path);
  // A copy of a registered Lua file. ".lua" is appended when missing and the
  // name normalized (LuaPath); LuaFileNotFoundException when no loaded
  // module has it. Same errors as ReadResource otherwise.
  static common::Bytes ReadLua(std::string_view path);

  // Keeps in the cache directory only what a later start can use: removes
  // every "<digest>.enc" that neither the adopted release nor `installed`
  // (the release shipped with the client) lists, and nothing else. Called
  // once the adopted release has been stored as the cached manifest with all
  // its base modules verified, so a crash midway leaves only packages a
  // later start uses or removes. Failures are logged, never raised. Returns
  // how many files went.
  static int RemoveUnlistedPackages(const SecureReleaseManifest& installed);

  // Module paths whose decrypted package is in memory, least recently used
  // first. For diagnostics and tests.
  static std::vector<std::string> ResidentPackages();

  // What the package sources (resources/package_source.h) hand their
  // results to: the registry to plan against, registration, and Commit.
  // Main thread only.
  static PackageSink& Sink();

  SecureAssetStore() = delete;

 private:
  using Module = SecureReleaseManifest::Module;
  class StoreSink;

  static std::string CacheFile(const Module& module);
  static const StoreRegistry& Registered();
  static void Register(const Module& module, DecodedPackage decoded);
  static std::optional<std::string> TryRegister(const Module& module, DecodedPackage decoded);
  static void Remember(const std::string& module_path, PackageBuffer decoded);
  static void Forget(const std::string& module_path);
  static common::Bytes Read(const Reference& reference);
  // On the main thread: registers a package its worker may have stored
  // (PackageSink::Commit).
  static std::optional<std::string> Commit(StoreAttempt& attempt, DecodedPackage decoded,
                                           const std::function<void()>& store_here);
  static engine::Task EnsureModuleCore(std::string path, ProgressCallback progress,
                                       DoneCallback done);

  static inline ManifestPtr _manifest;
  static inline std::shared_ptr<const UnverifiedFiles> unverified;
  // The registered resource files and Lua files (`files` and `scripts`),
  // replaced whole on every registration; null when nothing is registered.
  static inline std::shared_ptr<const StoreRegistry> registry;
  static inline std::set<std::string, std::less<>> loaded;
  static inline std::set<std::string, std::less<>> pending;
  static inline std::map<std::string, PackageBuffer, std::less<>> plaintext;
  static inline std::list<std::string> recent;
  // Modules registered without a cache file, which could not be written:
  // each runs from the verified copy installed with the client, re-read
  // from there once evicted.
  static inline std::map<std::string, std::string, std::less<>> installed_only;
  // Bumped by Configure, so a task that waited across it stops instead of
  // registering into a release it was not started for.
  static inline uint64_t generation = 0;
};

}  // namespace roomshell
