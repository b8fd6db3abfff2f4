/*
 * Closes owned descriptors, with -1 marking an empty owner, and turns errno into exceptions.
 */
#include "common/file_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/errors.h"

namespace common {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int FileDescriptor::Release() { return std::exchange(fd_, -1); }

// Release() empties the owner before close() runs, so the destructor cannot close the number
// again. An empty owner reports success.
bool FileDescriptor::Close() { return fd_ < 0 || ::close(Release()) == 0; }

void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
  // Saved first, since building the message could change errno.
  const int err = errno;
  if (err == ENOENT) throw FileNotFoundException("Could not find file '" + path.string() + "'.");
  throw IOException(what + " '" + path.string() + "': " + std::strerror(err));
}

}  // namespace common
