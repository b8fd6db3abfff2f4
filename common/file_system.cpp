/*
 * Implements the file system interface with POSIX calls and holds the process-wide pointer that
 * selects the one in force. Callers fetch it through CurrentFileSystem, which falls back to the
 * real one while the pointer is null. A ScopedFileSystem swaps the pointer and later restores what
 * it found, so nested scopes must end in reverse order.
 */
#include "common/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/file_descriptor.h"

namespace common {
namespace {

class PosixFile final : public WritableFile {
 public:
  PosixFile(FileDescriptor fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  void Append(std::span<const std::byte> data) override {
    const std::byte* p = data.data();
    size_t left = data.size();
    // write() may take fewer bytes than asked: if 4 of 10 go out, the next pass sends the
    // remaining 6. Empty data makes no call.
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0) {
        // Interrupted before anything was written, so the same range is tried again.
        if (errno == EINTR) continue;
        ThrowErrno("cannot write", path_);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void Sync() override {
    if (::fsync(fd_.get()) != 0) ThrowErrno("cannot sync", path_);
  }
  void Close() override {
    if (!fd_.Close()) ThrowErrno("cannot close", path_);
  }

 private:
  FileDescriptor fd_;
  std::filesystem::path path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<WritableFile> Create(const std::filesystem::path& path) override {
    // O_TRUNC empties a leftover file of the same name, so stale bytes cannot trail the new
    // content.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) ThrowErrno("cannot create", path);
    return std::make_unique<PosixFile>(std::move(fd), path);
  }
  void SyncFile(const std::filesystem::path& path) override {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) ThrowErrno("cannot open", path);
    if (::fsync(fd.get()) != 0) ThrowErrno("cannot sync", path);
  }
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::string& what) override {
    if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno(what, to);
  }
  void SyncDirectory(const std::filesystem::path& dir) override {
    // The parent path of a bare file name such as "a.txt" is empty, and open() would reject an
    // empty path.
    FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) ThrowErrno("cannot open directory", dir);
    if (::fsync(fd.get()) != 0) ThrowErrno("cannot sync directory", dir);
  }
};

std::atomic<FileSystem*> in_force{nullptr};

}  // namespace

FileSystem& FileSystem::Real() {
  // Built on first use, with initialisation that is safe across threads.
  static PosixFileSystem real;
  return real;
}

FileSystem& CurrentFileSystem() {
  // Pairs with the release in ScopedFileSystem, so a thread that sees the pointer also sees the
  // object set up behind it.
  FileSystem* fs = in_force.load(std::memory_order_acquire);
  return fs ? *fs : FileSystem::Real();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& fs)
    : previous_(in_force.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { in_force.store(previous_, std::memory_order_release); }

}  // namespace common
