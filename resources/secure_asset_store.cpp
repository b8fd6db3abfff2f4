#include "resources/secure_asset_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "engine/task.h"
#include "engine/web_request.h"
#include "resources/resources_manager.h"
#include "secure/hmac_sha256_stream.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_key_material.h"
#include "secure/sha256_stream.h"

namespace fs = std::filesystem;

namespace {

// Below this size hashing on a second thread costs more than it saves.
constexpr size_t kParallelHashThreshold = 1 << 20;

// The error of a request whose download file could not be written.
constexpr std::string_view kPartNotWritten = "Failed writing received data to disk";

using common::FileDescriptor;
using common::ThrowErrno;

// Room for a whole encrypted package. Large ones are mapped in 2 MiB pages
// where the kernel offers them: reading 192 MiB into 4 KiB pages spends more
// time taking page faults than copying.
class PackageBuffer {
 public:
  static constexpr size_t kHugePage = 2 << 20;

  PackageBuffer() = default;
  explicit PackageBuffer(size_t size) : size_(size) {
    if (size < 2 * kHugePage) {
      small_ = std::make_unique_for_overwrite<uint8_t[]>(size);
      data_ = small_.get();
      return;
    }
    mapped_ = size + kHugePage;
    map_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      throw std::bad_alloc();
    }
    auto aligned = (reinterpret_cast<uintptr_t>(map_) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<uint8_t*>(aligned);
    ::madvise(data_, size, MADV_HUGEPAGE);  // a hint; 4 KiB pages work as well
  }
  PackageBuffer(PackageBuffer&& o) noexcept { *this = std::move(o); }
  PackageBuffer& operator=(PackageBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      map_ = std::exchange(o.map_, nullptr);
      mapped_ = std::exchange(o.mapped_, 0);
      small_ = std::move(o.small_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~PackageBuffer() { Release(); }

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }

 private:
  void Release() {
    if (map_) ::munmap(map_, mapped_);
    map_ = nullptr;
    small_.reset();
    data_ = nullptr;
    size_ = 0;
  }
  void* map_ = nullptr;
  size_t mapped_ = 0;
  std::unique_ptr<uint8_t[]> small_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

using Tag = std::array<uint8_t, 32>;

// The two digests of a package (its SHA-256, and the HMAC over all but its
// last 32 bytes that Decrypt checks), computed while the package is read
// into a buffer front to back: each on its own thread, taking the bytes as
// they arrive, so that neither costs time after the read. The buffer must
// outlive the results' futures.
class DigestsAsRead {
 public:
  DigestsAsRead(const uint8_t* data, size_t size) : state_(std::make_shared<State>()) {
    digest_ = std::async(std::launch::async, [state = state_, data] {
      Sha256Stream sha;
      Follow(*state, data, SIZE_MAX, [&](const uint8_t* p, size_t n) { sha.Update({p, n}); });
      return sha.FinalHex();
    });
    const size_t tagged = size >= 32 ? size - 32 : 0;
    tag_ = std::async(std::launch::async, [state = state_, data, tagged] {
      HmacSha256Stream mac =
          HmacSha256Stream::Consuming(SecureReleaseKeyMaterial::AuthenticationKey());
      Follow(*state, data, tagged, [&](const uint8_t* p, size_t n) { mac.Update({p, n}); });
      return mac.Final();
    });
  }
  ~DigestsAsRead() {
    Finish(state_->available);
    if (digest_.valid()) digest_.wait();
    if (tag_.valid()) tag_.wait();
  }
  DigestsAsRead(const DigestsAsRead&) = delete;
  DigestsAsRead& operator=(const DigestsAsRead&) = delete;

  void Advance(size_t available) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->available = available;
    }
    state_->cv.notify_all();
  }
  void Finish(size_t total) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->available = total;
      state_->finished = true;
    }
    state_->cv.notify_all();
  }
  std::future<std::string> TakeDigest() { return std::move(digest_); }
  std::future<Tag> TakeTag() { return std::move(tag_); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    size_t available = 0;
    bool finished = false;
  };

  // Feeds `update` the first `limit` bytes of `data` as they become
  // available, and returns once the read has finished: a digest is final
  // only when every byte of the package is in, so whoever holds it may read
  // the whole buffer.
  template <class Update>
  static void Follow(State& state, const uint8_t* data, size_t limit, Update update) {
    size_t done = 0;
    for (;;) {
      size_t available;
      bool finished;
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.cv.wait(lock, [&] {
          return std::min(state.available, limit) > done || state.finished;
        });
        available = std::min(state.available, limit);
        finished = state.finished;
      }
      if (available > done) {
        update(data + done, available - done);
        done = available;
      } else if (finished) {
        return;
      }
    }
  }

  std::shared_ptr<State> state_;
  std::future<std::string> digest_;
  std::future<Tag> tag_;
};

// Decode as EnsureModule and Read use it: the bytes, and their digest and
// tag being computed as the bytes arrive.
using DecodeFunction = std::function<common::Bytes(std::span<const uint8_t> bytes,
                                                   std::future<std::string> digest,
                                                   std::future<Tag> tag)>;

// A package read whole from a file, and what decoding it gave.
struct ReadPackage {
  PackageBuffer encrypted;
  std::optional<common::Bytes> plaintext;
  std::exception_ptr error;  // why decoding failed
};

// Reads the whole of `path` when its length is `expected` and decodes it
// with one pass over the bytes: both digests follow the read, and `decode`
// runs on a thread of its own from the moment the header is in, so that
// making the plaintext's array overlaps the read and only the decryption
// itself waits for the last byte. A length that differs (before or during
// the read) returns none; a missing or unreadable file throws. Decoding
// errors come back in `error`.
std::optional<ReadPackage> ReadAndDecode(const std::string& path, int64_t expected,
                                         const DecodeFunction& decode) {
  constexpr size_t kChunk = 8 << 20;
  constexpr size_t kHeaderBytes = 32;  // magic, key id and IV
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) ThrowErrno("cannot open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot stat", path);
  if (st.st_size != expected) return std::nullopt;
  ReadPackage out;
  out.encrypted = PackageBuffer(static_cast<size_t>(expected));
  const std::span<const uint8_t> bytes = out.encrypted.span();
  DigestsAsRead digests(out.encrypted.data(), bytes.size());
  std::future<common::Bytes> plaintext;
  // Whatever ends the read, the digests hear of it first, so that the
  // decoding thread (which may wait for the tag) can end before it is
  // waited for.
  size_t done = 0;
  struct EndOfRead {
    // Spelled out: clang 14 has no parenthesised aggregate initialisation.
    EndOfRead(DigestsAsRead& d, const size_t& n) : digests(d), done(n) {}
    DigestsAsRead& digests;
    const size_t& done;
    ~EndOfRead() { digests.Finish(done); }
  };
  std::optional<EndOfRead> end_of_read;
  end_of_read.emplace(digests, done);
  auto start_decoding = [&] {
    plaintext = std::async(std::launch::async, decode, bytes, digests.TakeDigest(),
                           digests.TakeTag());
  };
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), out.encrypted.data() + done, std::min(kChunk, bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot read", path);
    }
    if (n == 0) return std::nullopt;  // shrank while we read
    done += static_cast<size_t>(n);
    digests.Advance(done);
    if (!plaintext.valid() && done >= std::min<size_t>(bytes.size(), kHeaderBytes))
      start_decoding();
  }
  if (!plaintext.valid()) start_decoding();  // an empty file
  // A file that grew while we read is not the file we measured.
  uint8_t extra;
  ssize_t more = ::read(fd.get(), &extra, 1);
  if (more != 0) return std::nullopt;
  end_of_read.reset();
  try {
    out.plaintext = plaintext.get();
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

template <class T>
bool Ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string TrimSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// The outcome of the pure part of TryRegister, made on a worker: the
// decrypted package and its pack table (with the nested "lua_pack" table),
// so that the main thread only checks names and registers them.
struct SecureAssetStore::Decoded {
  std::optional<common::Bytes> plaintext;
  std::string error;  // why Decode or the top-level Index failed, for the log
  std::vector<SecureReleaseCrypto::Entry> table;
  std::vector<SecureReleaseCrypto::Entry> lua;
  // Why indexing "lua_pack" failed; raised when registration reaches it, as
  // if the nested table were read there.
  std::optional<std::string> lua_error;
};

namespace {

// What a worker hands back to EnsureModuleCore.
struct Fetched {
  bool readable = false;  // the source had the right length and could be read
  PackageBuffer encrypted;
};

}  // namespace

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
  files.clear();
  scripts.clear();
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
                                       std::future<std::array<uint8_t, 32>> tag) {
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

void SecureAssetStore::IndexDecoded(Decoded& decoded) {
  if (!decoded.plaintext) return;
  try {
    decoded.table = SecureReleaseCrypto::Index(*decoded.plaintext, 0, -1);
  } catch (const std::exception& e) {
    decoded.error = e.what();
    decoded.plaintext.reset();
    return;
  }
  for (const SecureReleaseCrypto::Entry& entry : decoded.table) {
    if (entry.Name != "lua_pack") continue;
    try {
      decoded.lua = SecureReleaseCrypto::Index(*decoded.plaintext, entry.Offset, entry.Length);
    } catch (const std::exception& e) {
      decoded.lua_error = e.what();
    }
  }
}

void SecureAssetStore::Register(const Module& module, Decoded decoded) {
  std::map<std::string, Reference, std::less<>> new_files;
  std::map<std::string, Reference, std::less<>> new_scripts;
  const std::string prefix = module.Path + "/";
  for (const SecureReleaseCrypto::Entry& entry : decoded.table) {
    if (entry.Name == "lua_pack") {
      if (decoded.lua_error) throw common::InvalidDataException(*decoded.lua_error);
      for (const SecureReleaseCrypto::Entry& lua : decoded.lua) {
        if (!lua.Name.ends_with(".lua"))
          throw common::InvalidDataException("Unexpected Lua entry");
        if (scripts.contains(lua.Name))
          throw common::InvalidDataException("Duplicate authenticated Lua module");
        new_scripts.emplace(lua.Name, Reference{module.Path, lua.Offset, lua.Length});
      }
    } else if (entry.Name == "temp") {
      continue;
    } else {
      if (!entry.Name.starts_with(prefix) || files.contains(entry.Name))
        throw common::InvalidDataException("Cross-module resource path");
      new_files.emplace(entry.Name, Reference{module.Path, entry.Offset, entry.Length});
    }
  }
  files.merge(new_files);
  scripts.merge(new_scripts);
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
  int64_t total = 0;
  for (const auto& [path, bytes] : plaintext) total += static_cast<int64_t>(bytes.size());
  while ((total > MaxCachedBytes || plaintext.size() >= MaxCachedPackages + 1) &&
         plaintext.size() > 1) {
    auto oldest = plaintext.find(recent.front());
    total -= static_cast<int64_t>(oldest->second.size());
    plaintext.erase(oldest);
    recent.pop_front();
  }
}

void SecureAssetStore::Forget(const std::string& module_path) {
  std::erase_if(files, [&](const auto& kv) { return kv.second.Module == module_path; });
  std::erase_if(scripts, [&](const auto& kv) { return kv.second.Module == module_path; });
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
    std::string cache = CacheFile(module);
    auto decode = [&module](std::span<const uint8_t> bytes, std::future<std::string> digest,
                            std::future<Tag> tag) {
      return Decode(module, bytes, std::move(digest), std::move(tag));
    };
    std::optional<ReadPackage> read = ReadAndDecode(cache, module.Size, decode);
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
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return Read(it->second);
}

common::Bytes SecureAssetStore::ReadLua(std::string_view path) {
  std::string name(path);
  if (!name.ends_with(".lua")) name += ".lua";
  name = SecureReleaseCrypto::LuaPath(name);
  auto it = scripts.find(name);
  if (it == scripts.end()) throw LuaFileNotFoundException(kLuaMissing, name);
  return Read(it->second);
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
  PendingGuard(std::set<std::string, std::less<>>& pending, std::string path,
               std::string part, const uint64_t& generation,
               std::shared_ptr<engine::WebRequest>& request)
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
  const ManifestPtr manifest = _manifest;
  const Module module = *listed;
  const uint64_t started = generation;
  // A Configure while this task waited means it no longer belongs to the
  // adopted release; it ends without reporting and the caller retries.
  auto stale = [started] { return generation != started; };

  while (pending.contains(path)) {
    co_yield engine::NextFrame{};
    if (stale()) co_return;
  }
  if (loaded.contains(path)) {
    done(std::nullopt);
    co_return;
  }

  const std::string cache = CacheFile(module);
  const std::string part = cache + ".part";
  std::shared_ptr<engine::WebRequest> request;
  PendingGuard guard(pending, path, part, generation, request);
  // Declared after the guard so that a task dropped mid-way waits for its
  // worker before the guard releases what the worker reads.
  std::future<std::pair<Fetched, Decoded>> work;
  // Reads and decodes a cache or ".part" file on the worker; an unreadable
  // file counts as a failed check.
  DecodeFunction decode = [module](std::span<const uint8_t> bytes,
                                  std::future<std::string> digest, std::future<Tag> tag) {
    return Decode(module, bytes, std::move(digest), std::move(tag));
  };
  auto read_file = [decode](const std::string& file, int32_t size, bool keep_encrypted) {
    Fetched fetched;
    Decoded decoded;
    try {
      if (std::optional<ReadPackage> read = ReadAndDecode(file, size, decode)) {
        fetched.readable = true;
        if (keep_encrypted) fetched.encrypted = std::move(read->encrypted);
        decoded.plaintext = std::move(read->plaintext);
        if (read->error) {
          try {
            std::rethrow_exception(read->error);
          } catch (const std::exception& e) {
            decoded.error = e.what();
          }
        }
        IndexDecoded(decoded);
      }
    } catch (const std::exception&) {
      fetched.readable = false;
    }
    return std::make_pair(std::move(fetched), std::move(decoded));
  };

  // 1. The cached copy, trusted only after the full verification.
  std::error_code ec;
  if (fs::exists(cache, ec)) {
    work = std::async(std::launch::async, read_file, cache, module.Size, /*keep_encrypted=*/false);
    while (!Ready(work)) co_yield engine::NextFrame{};
    auto [fetched, decoded] = work.get();
    if (stale()) co_return;
    if (fetched.readable && !TryRegister(module, std::move(decoded))) {
      done(std::nullopt);
      co_return;
    }
    RemoveQuietly(cache);
  }

  // 2. The client's own copy; present but rejected ends the attempt. Its
  // body is verified and stored in place, without a copy.
  PackageBuffer encrypted;
  std::shared_ptr<engine::WebRequest> shipped = engine::WebRequest::Get(
      LocalUrl(engine::Paths::installedDataPath() + "/secure/" + module.Url));
  shipped->timeout = 20;
  request = shipped;
  co_yield shipped;
  if (stale()) co_return;
  if (shipped->result() == engine::WebRequest::Result::Success) {
    work = std::async(std::launch::async, [=] {
      Decoded decoded;
      try {
        decoded.plaintext = Decode(module, shipped->data());
      } catch (const std::exception& e) {
        decoded.error = e.what();
      }
      IndexDecoded(decoded);
      return std::make_pair(Fetched{true, PackageBuffer()}, std::move(decoded));
    });
    while (!Ready(work)) co_yield engine::NextFrame{};
    Decoded decoded = work.get().second;
    if (stale()) co_return;
    if (auto failure = TryRegister(module, std::move(decoded))) {
      done(failure);
      co_return;
    }
  } else {
    shipped->Dispose();
    shipped.reset();
    request.reset();
  }

  if (!shipped) {
    // 3. The channel, streamed to the ".part" file.
    request = engine::WebRequest::Get(manifest->ChannelUrl + "/" + module.Url);
    request->redirectLimit = 0;
    request->timeout = 900;
    request->SetDownloadFile(part, /*remove_on_abort_or_fail=*/true);
    request->Send();
    while (!request->isDone()) {
      if (progress) progress(request->downloadProgress());
      // More bytes than the package's exact length can never verify; stop
      // before they fill the disk.
      if (request->downloadedBytes() > static_cast<uint64_t>(module.Size)) {
        engine::Log::Warning("[SecureRelease] download of " + module.Path +
                             " is longer than the release says; stopped");
        request->Dispose();  // aborts it and removes the ".part" file
        request.reset();
        RemoveQuietly(part);
        done(kDownloadIncomplete);
        co_return;
      }
      co_yield engine::NextFrame{};
      if (stale()) co_return;
    }
    bool succeeded = request->result() == engine::WebRequest::Result::Success;
    // A ".part" file that could not be written is a full disk, not the
    // network: the answer is the one for a package that cannot be stored.
    const bool not_written = !succeeded && request->error() == kPartNotWritten;
    if (!succeeded)
      engine::Log::Warning("[SecureRelease] download of " + module.Path +
                           " failed: " + request->error());
    request->Dispose();
    request.reset();
    if (!succeeded) {
      done(not_written ? kCannotSave : kDownloadFailed);
      co_return;
    }
    work = std::async(std::launch::async, read_file, part, module.Size, /*keep_encrypted=*/true);
    while (!Ready(work)) co_yield engine::NextFrame{};
    auto [fetched, decoded] = work.get();
    RemoveQuietly(part);
    if (stale()) co_return;
    if (!fetched.readable) {
      done(kDownloadIncomplete);
      co_return;
    }
    if (auto failure = TryRegister(module, std::move(decoded))) {
      done(failure);
      co_return;
    }
    encrypted = std::move(fetched.encrypted);
  }

  // 4. Keep the verified package; a module is never registered without it.
  try {
    std::span<const uint8_t> store = shipped ? std::span<const uint8_t>(shipped->data())
                                             : encrypted.span();
    common::AtomicReplace(
        cache, std::span(reinterpret_cast<const std::byte*>(store.data()), store.size()),
        ".verified");
  } catch (const std::exception& e) {
    engine::Log::Warning("[SecureRelease] cannot store " + module.Path + ": " + e.what());
    Forget(path);
    done(kCannotSave);
    co_return;
  }
  if (shipped) {
    request.reset();
    shipped->Dispose();
    shipped.reset();
  }
  if (progress) progress(1.0f);
  done(std::nullopt);
}
