#include "resources/secure_asset_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include "common/atomic_file.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "engine/task.h"
#include "engine/web_request.h"
#include "resources/resources_manager.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_key_material.h"

namespace fs = std::filesystem;

namespace {

// Below this size hashing on a second thread costs more than it saves.
constexpr size_t kParallelHashThreshold = 1 << 20;

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  int err = errno;
  if (err == ENOENT) throw common::FileNotFoundException("Could not find file '" + path + "'");
  throw common::IOException(what + " '" + path + "': " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

// SHA-256 of a buffer that is being filled front to back, computed on its
// own thread as the bytes arrive, so that hashing a package costs no time
// after reading it. The buffer must outlive the result's future.
class DigestAsRead {
 public:
  explicit DigestAsRead(const uint8_t* data) : state_(std::make_shared<State>()) {
    result_ = std::async(std::launch::async, [state = state_, data] {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
      if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw common::CryptographicException("SHA-256 unavailable");
      size_t hashed = 0;
      for (;;) {
        size_t available;
        bool finished;
        {
          std::unique_lock<std::mutex> lock(state->mutex);
          state->cv.wait(lock, [&] { return state->available > hashed || state->finished; });
          available = state->available;
          finished = state->finished;
        }
        if (available > hashed) {
          EVP_DigestUpdate(ctx.get(), data + hashed, available - hashed);
          hashed = available;
        } else if (finished) {
          break;
        }
      }
      uint8_t digest[EVP_MAX_MD_SIZE];
      unsigned length = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &length);
      return common::HexLower(std::span<const uint8_t>(digest, length));
    });
  }
  ~DigestAsRead() {
    Finish(state_->available);
    if (result_.valid()) result_.wait();
  }
  DigestAsRead(const DigestAsRead&) = delete;
  DigestAsRead& operator=(const DigestAsRead&) = delete;

  void Advance(size_t available) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->available = available;
    }
    state_->cv.notify_one();
  }
  void Finish(size_t total) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->available = total;
      state_->finished = true;
    }
    state_->cv.notify_one();
  }
  std::future<std::string> TakeResult() { return std::move(result_); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    size_t available = 0;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
  std::future<std::string> result_;
};

// A whole package read from a file, with its digest when one was asked for.
// The digest is declared last so that it is waited for before the bytes go.
struct ReadPackage {
  PackageBuffer bytes;
  std::future<std::string> digest;
};

// Reads the whole of `path` when its length is `expected`, hashing it on
// the way when `with_digest`. A different length returns none; missing or
// unreadable files throw.
std::optional<ReadPackage> ReadIfLength(const std::string& path, int64_t expected,
                                        bool with_digest) {
  constexpr size_t kChunk = 8 << 20;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) ThrowErrno("cannot open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot stat", path);
  if (st.st_size != expected) return std::nullopt;
  ReadPackage out;
  out.bytes = PackageBuffer(static_cast<size_t>(expected));
  std::optional<DigestAsRead> digest;
  if (with_digest) digest.emplace(out.bytes.data());
  size_t done = 0;
  while (done < out.bytes.size()) {
    ssize_t n = ::read(fd.get(), out.bytes.data() + done, std::min(kChunk, out.bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot read", path);
    }
    if (n == 0) return std::nullopt;  // shrank while we read
    done += static_cast<size_t>(n);
    if (digest) digest->Advance(done);
  }
  // A file that grew while we read is not the file we measured.
  uint8_t extra;
  ssize_t more = ::read(fd.get(), &extra, 1);
  if (more != 0) return std::nullopt;
  if (digest) {
    digest->Finish(done);
    out.digest = digest->TakeResult();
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

// The outcome of the pure part of TryRegister (Decode), made on a worker.
struct SecureAssetStore::Decoded {
  std::optional<common::Bytes> plaintext;
  std::string error;  // why Decode failed, for the log
};

namespace {

// What a worker hands back to EnsureModuleCore.
struct Fetched {
  bool readable = false;  // the source had the right length and could be read
  PackageBuffer encrypted;
  std::future<std::string> digest;  // of `encrypted`, still being computed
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
                                       std::future<std::string> digest) {
  if (bytes.size() != static_cast<size_t>(module.Size))
    throw common::InvalidDataException("Encrypted package digest rejected");
  // The digest and the tag each cover the whole package; computing them at
  // once (or the digest while reading) halves the wait for a large one. The
  // digest still decides first.
  if (!digest.valid() && bytes.size() >= kParallelHashThreshold)
    digest = std::async(std::launch::async, [bytes] { return SecureReleaseCrypto::Hash(bytes); });
  common::Bytes plain;
  std::exception_ptr decrypt_error;
  try {
    plain = SecureReleaseCrypto::Decrypt(bytes, SecureReleaseKeyMaterial::KeyId,
                                         SecureReleaseKeyMaterial::Key(0),
                                         SecureReleaseKeyMaterial::Key(1));
  } catch (...) {
    decrypt_error = std::current_exception();
  }
  std::string hash = digest.valid() ? digest.get() : SecureReleaseCrypto::Hash(bytes);
  if (hash != module.Sha256)
    throw common::InvalidDataException("Encrypted package digest rejected");
  if (decrypt_error) std::rethrow_exception(decrypt_error);
  return plain;
}

void SecureAssetStore::Register(const Module& module, common::Bytes decoded) {
  std::vector<SecureReleaseCrypto::Entry> table = SecureReleaseCrypto::Index(decoded, 0, -1);
  std::map<std::string, Reference, std::less<>> new_files;
  std::map<std::string, Reference, std::less<>> new_scripts;
  const std::string prefix = module.Path + "/";
  for (const SecureReleaseCrypto::Entry& entry : table) {
    if (entry.Name == "lua_pack") {
      for (const SecureReleaseCrypto::Entry& lua :
           SecureReleaseCrypto::Index(decoded, entry.Offset, entry.Length)) {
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
  Remember(module.Path, std::move(decoded));
  loaded.insert(module.Path);
}

std::optional<std::string> SecureAssetStore::TryRegister(const Module& module, Decoded decoded) {
  std::string why = std::move(decoded.error);
  if (decoded.plaintext) {
    try {
      Register(module, std::move(*decoded.plaintext));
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
    std::optional<ReadPackage> read = ReadIfLength(cache, module.Size, /*with_digest=*/true);
    if (!read) throw common::InvalidDataException("Cached encrypted module length changed");
    Remember(reference.Module, Decode(module, read->bytes.span(), std::move(read->digest)));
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
  auto decode = [module](Fetched fetched, bool keep_encrypted) {
    Decoded decoded;
    if (fetched.readable) {
      try {
        decoded.plaintext =
            Decode(module, fetched.encrypted.span(), std::move(fetched.digest));
      } catch (const std::exception& e) {
        decoded.error = e.what();
      }
    }
    if (!keep_encrypted) fetched.encrypted = {};
    return std::make_pair(std::move(fetched), std::move(decoded));
  };
  auto read_file = [](const std::string& file, int32_t size) {
    Fetched fetched;
    try {
      if (auto read = ReadIfLength(file, size, /*with_digest=*/true)) {
        fetched.encrypted = std::move(read->bytes);
        fetched.digest = std::move(read->digest);
        fetched.readable = true;
      }
    } catch (const std::exception&) {
      // an unreadable file counts as a failed check
    }
    return fetched;
  };

  // 1. The cached copy, trusted only after the full verification.
  std::error_code ec;
  if (fs::exists(cache, ec)) {
    work = std::async(std::launch::async, [=] {
      return decode(read_file(cache, module.Size), /*keep_encrypted=*/false);
    });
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
      return std::make_pair(Fetched{true, PackageBuffer(), {}}, std::move(decoded));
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
      co_yield engine::NextFrame{};
      if (stale()) co_return;
    }
    bool succeeded = request->result() == engine::WebRequest::Result::Success;
    if (!succeeded)
      engine::Log::Warning("[SecureRelease] download of " + module.Path +
                           " failed: " + request->error());
    request->Dispose();
    request.reset();
    if (!succeeded) {
      done(kDownloadFailed);
      co_return;
    }
    work = std::async(std::launch::async, [=] {
      return decode(read_file(part, module.Size), /*keep_encrypted=*/true);
    });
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
