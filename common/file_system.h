// FileSystem: the one way the shell's durable writes reach the disk. The
// atomic-replace helper (common/atomic_file.h), and through it the secure
// asset store and every other writer, create, write, sync and rename files
// and sync folders only through the file system in force: the real one, or
// one a test puts in place (ScopedFileSystem) to see the calls and to
// forget, on a simulated crash, whatever was not synced.
//
// Every call throws on failure: IOException (FileNotFoundException for a
// missing file) naming what failed, the path and the system's text.
// The calls may come from any thread; an implementation locks what it
// keeps.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace common {

// A file being written, from its start.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` after what was written before ("cannot write").
  virtual void Append(std::span<const std::byte> data) = 0;
  // Makes what was written durable: fsync ("cannot sync").
  virtual void Sync() = 0;
  // Closes the file, reporting close()'s error ("cannot close"). A file
  // dropped unclosed is closed quietly.
  virtual void Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `path`, or empties it, for writing ("cannot create").
  virtual std::unique_ptr<WritableFile> Create(const std::filesystem::path& path) = 0;
  // Makes the content of a file someone else wrote (a download) durable
  // ("cannot open", "cannot sync").
  virtual void SyncFile(const std::filesystem::path& path) = 0;
  // Renames `from` over `to`; `what` names the failure, reported for `to`.
  virtual void Rename(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::string& what) = 0;
  // Makes the folder's entries (files created, renamed in or out) durable
  // ("cannot open directory", "cannot sync directory"). An empty path is
  // the working directory.
  virtual void SyncDirectory(const std::filesystem::path& dir) = 0;

  // The system's own.
  static FileSystem& Real();
};

// The file system in force: Real() unless a ScopedFileSystem is alive.
FileSystem& CurrentFileSystem();

// Puts `fs` in force for this object's life, then the previous one again.
// For tests; `fs` must outlive every call started meanwhile.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace common
