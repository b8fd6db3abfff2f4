// The secure asset store's package sources (the cache file, the copy
// installed with the client, the release channel) behind one small
// interface, and what they share: the attempt they work on, what they make
// of it, and the verification a package passes on a worker before the main
// thread registers it.
//
// A source's Fetch is a stepped task that does its reading, decrypting and
// indexing on a worker (engine/worker.h) and hands the result to the store
// (PackageSink) on the main thread. It either finishes the attempt (the
// module is available, or a message for the user says why not) or leaves it
// to the next source; an attempt overtaken by a Configure stops unheard.
// The store tries the sources in their fixed order: cache, shipped, channel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/encoding.h"
#include "engine/task.h"
#include "resources/package_buffer.h"
#include "resources/secure_asset_store.h"
#include "resources/store_rules.h"
#include "secure/secure_release_manifest.h"

namespace engine {
class WebRequest;
}

namespace roomshell {

using StoreModule = SecureReleaseManifest::Module;

// A package decrypted and indexed on a worker, with its registration planned
// there against the registry of the moment (`base`): the main thread then
// only swaps the planned registry in, unless another registration came
// first.
struct DecodedPackage {
  std::optional<PackageBuffer> plaintext;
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
struct FetchedPackage {
  bool readable = false;  // the file had the right length and could be read
  DecodedPackage decoded;
};

// One EnsureModule's work: the module as listed when it started, its files,
// and the request in flight (released by the task's guard).
struct StoreAttempt {
  StoreModule module;
  SecureAssetStore::ManifestPtr manifest;
  std::string cache;  // <sha256>.enc
  std::string part;   // <sha256>.enc.part
  // The store's configuration count, and its value when the attempt began:
  // a Configure since then means the attempt no longer belongs to the
  // adopted release and ends without reporting (the caller retries).
  const uint64_t* generation = nullptr;
  uint64_t started = 0;
  SecureAssetStore::ProgressCallback progress;
  std::shared_ptr<engine::WebRequest> request;
  // The copy installed with the client, once the shipped source found it:
  // a verified package the module may run from when it cannot be cached.
  std::string installed_copy;
  // The ".part" file holds bytes of a download that broke off and is kept
  // for the next attempt to continue, instead of going when the attempt
  // ends.
  bool keep_part = false;
  bool Stale() const { return *generation != started; }
};

// What one package source made of an attempt: go on to the next source,
// finish with a message (none: the module is available), or stop unheard.
struct SourceOutcome {
  enum class Kind { NextSource, Finished, Stale };
  Kind kind = Kind::NextSource;
  std::optional<std::string> message;
  void Finish(std::optional<std::string> m) {
    kind = Kind::Finished;
    message = std::move(m);
  }
};

// What a source asks of the store, on the main thread.
class PackageSink {
 public:
  virtual ~PackageSink() = default;
  // The registry of the moment, for a worker to plan against.
  virtual std::shared_ptr<const StoreRegistry> Base() const = 0;
  // Registers a package that is already where it stays (the cache file);
  // none on success, else the message to finish with (the reason is
  // logged).
  virtual std::optional<std::string> TryRegister(const StoreModule& module,
                                                 DecodedPackage decoded) = 0;
  // Registers a package its worker may have stored. One that does not
  // register leaves no cache file; one that registers but was not stored
  // yet is stored here (`store_here`). When storing fails, a package that
  // came from the install folder (`installed_copy`) runs from there, with
  // a warning; any other is not registered, or forgotten again, so that a
  // module is never registered without a verified file to read it again
  // from. Returns the message to finish with.
  virtual std::optional<std::string> Commit(StoreAttempt& attempt, DecodedPackage decoded,
                                            const std::function<void()>& store_here) = 0;
};

// One place a module's package can come from, handing what it finds to
// `sink`.
class PackageSource {
 public:
  explicit PackageSource(PackageSink& sink) : sink_(sink) {}
  virtual ~PackageSource() = default;
  PackageSource(const PackageSource&) = delete;
  PackageSource& operator=(const PackageSource&) = delete;
  // Finishes `attempt` in `outcome` or leaves it to the next source.
  virtual engine::Task Fetch(StoreAttempt& attempt, SourceOutcome& outcome) = 0;

 protected:
  PackageSink& sink_;
};

// The three sources, each over `sink`.
std::unique_ptr<PackageSource> MakeCacheSource(PackageSink& sink);
std::unique_ptr<PackageSource> MakeShippedSource(PackageSink& sink);
std::unique_ptr<PackageSource> MakeChannelSource(PackageSink& sink);

// The verification every source uses; pure work and file reads (any
// thread).
namespace package_check {

using Tag = std::array<uint8_t, 32>;

// The plaintext of `bytes` if they are `module`'s package: the length and
// SHA-256 the release lists (the digest decides first), then the package's
// own authentication. `digest` and `tag`, when valid, are the SHA-256 of
// `bytes` and the HMAC its authentication checks, being computed elsewhere.
// The plaintext lives in a PackageBuffer, made (and its pages first
// touched) while the tag is computed, and never initialised otherwise.
PackageBuffer Decode(const StoreModule& module, std::span<const uint8_t> bytes,
                     std::future<std::string> digest = {}, std::future<Tag> tag = {});
// The pack tables of a decoded package: the top-level table (whose errors
// are thrown) and that of its "lua_pack" (whose error is kept for
// registration to meet in table order).
ModuleTable IndexTable(std::span<const uint8_t> plaintext);
// Indexes a decoded package and plans its registration against
// `decoded.base`.
void Prepare(const StoreModule& module, DecodedPackage& decoded);
// Reads, decodes and prepares a cache or ".part" file; a file of the wrong
// length or that cannot be read is not readable.
FetchedPackage ReadAndPrepare(const StoreModule& module, const std::string& file,
                              std::shared_ptr<const StoreRegistry> base);
// Runs `store` (which makes the package the module's cache file) once the
// package has passed and its registration plan holds.
void StoreOnWorker(DecodedPackage& decoded, const std::function<void()>& store);
// Removes a file, ignoring every error.
void RemoveQuietly(const std::string& path);

}  // namespace package_check

}  // namespace roomshell
