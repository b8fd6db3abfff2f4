#include "resources/package_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/file_descriptor.h"
#include "secure/hmac_sha256_stream.h"
#include "secure/secure_release_key_material.h"
#include "secure/sha256_stream.h"

namespace roomshell {

namespace {

using common::FileDescriptor;
using common::ThrowErrno;
using Tag = PackageReader::Tag;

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
        state.cv.wait(lock,
                      [&] { return std::min(state.available, limit) > done || state.finished; });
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

}  // namespace

std::optional<PackageReader::Result> PackageReader::Read(const std::string& path, int64_t expected,
                                                         const Decode& decode) {
  constexpr size_t kChunk = 8 << 20;
  constexpr size_t kHeaderBytes = 32;  // magic, key id and IV
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) ThrowErrno("cannot open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot stat", path);
  if (st.st_size != expected) return std::nullopt;
  Result out;
  out.encrypted = PackageBuffer(static_cast<size_t>(expected));
  const std::span<const uint8_t> bytes = out.encrypted.span();
  DigestsAsRead digests(out.encrypted.data(), bytes.size());
  std::future<PackageBuffer> plaintext;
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
    plaintext =
        std::async(std::launch::async, decode, bytes, digests.TakeDigest(), digests.TakeTag());
  };
  while (done < bytes.size()) {
    ssize_t n =
        ::read(fd.get(), out.encrypted.data() + done, std::min(kChunk, bytes.size() - done));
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

}  // namespace roomshell
