/*
 * Replaces, moves, syncs and reads whole files through POSIX calls, reporting failures as
 * exceptions built from errno or an error code. Both replacing and moving end in a rename followed
 * by a sync of the target's parent directory, since syncing a file does not by itself make its new
 * directory entry durable.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/file_descriptor.h"

namespace common {
namespace {

void FsyncDirectory(const std::filesystem::path& dir) {
  // A bare file name such as "a.txt" has an empty parent path, which stands for the current
  // directory.
  FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) ThrowErrno("cannot open directory", dir);
  if (::fsync(fd.get()) != 0) ThrowErrno("cannot sync directory", dir);
}

}  // namespace

void AtomicReplace(const std::filesystem::path& path, std::span<const std::byte> data,
                   std::string_view temp_suffix) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IOException("cannot create directory '" + dir.string() + "': " + ec.message());
  }
  // Appending keeps the temporary file in the target's directory, so "d/a.txt" goes through
  // "d/a.txt.tmp" and the rename stays within one directory.
  std::filesystem::path temp = path;
  temp += std::string(temp_suffix);

  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) ThrowErrno("cannot create", temp);
  auto fail = [&](const std::string& what) {
    // Closing and unlinking can overwrite errno, so the original error is saved for the message.
    int err = errno;
    fd.Close();
    ::unlink(temp.c_str());
    errno = err;
    ThrowErrno(what, temp);
  };

  const std::byte* p = data.data();
  size_t left = data.size();
  // A write may be partial: if 4 of 10 bytes are taken, the next pass offers the remaining 6.
  // Empty data skips the loop and yields an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("cannot sync");
  if (!fd.Close()) {
    int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    ThrowErrno("cannot close", temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    ThrowErrno("cannot replace", path);
  }
  FsyncDirectory(dir);
}

void AtomicReplace(const std::filesystem::path& path, std::string_view data,
                   std::string_view temp_suffix) {
  AtomicReplace(path, std::as_bytes(std::span(data.data(), data.size())), temp_suffix);
}

void SyncFile(const std::filesystem::path& path) {
  // Read-only access is enough, because fsync flushes the file's data whichever descriptor wrote
  // it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) ThrowErrno("cannot open", path);
  if (::fsync(fd.get()) != 0) ThrowErrno("cannot sync", path);
}

void AtomicRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno("cannot move into place", to);
  FsyncDirectory(to.parent_path());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ThrowErrno("cannot open", path);
  std::ostringstream out;
  out << in.rdbuf();
  // Inserting an empty file sets failbit on the output stream, so only the input is checked and
  // the result is an empty string.
  if (in.bad()) ThrowErrno("cannot read", path);
  return std::move(out).str();
}

}  // namespace common
