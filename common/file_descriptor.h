// An owned POSIX file descriptor, and the one way a failed system call on a
// file becomes an error. The descriptor is closed when its owner goes; a
// caller that must see close()'s result (a write it has to trust) closes it
// itself with Close().
#pragma once

#include <filesystem>
#include <string>

namespace common {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release();
  // Closes now; errno is kept from close() when it fails (returns false).
  bool Close();

 private:
  int fd_;
};

// Throws for the errno of a failed call on `path`: FileNotFoundException when
// the file is not there, else IOException naming `what`, the path and the
// system's text.
[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path);

}  // namespace common
