/*
 * Replaces, moves and reads whole files. A replacement is written, synced and closed under a
 * temporary name before the rename gives it the target's name, and the parent directory is synced
 * last to make that rename durable. Directory creation, cleanup after a failure and reading use
 * the standard library directly rather than the file system in force.
 */
#include "common/atomic_file.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "common/file_descriptor.h"
#include "common/file_system.h"

namespace common {

void AtomicReplace(const std::filesystem::path& path, std::span<const std::byte> data,
                   std::string_view temp_suffix) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IOException("cannot create directory '" + dir.string() + "': " + ec.message());
  }
  std::filesystem::path temp = path;
  // Extends the file name itself: "a/b.json" becomes "a/b.json.tmp", in the same directory as the
  // target.
  temp += std::string(temp_suffix);

  FileSystem& fs = CurrentFileSystem();
  std::unique_ptr<WritableFile> file = fs.Create(temp);
  try {
    file->Append(data);
    file->Sync();
    file->Close();
    fs.Rename(temp, path, "cannot replace");
  } catch (...) {
    // Drops the handle before removing its file; the error code below keeps a failed removal from
    // replacing the original exception.
    file.reset();
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
  fs.SyncDirectory(dir);
}

void AtomicReplace(const std::filesystem::path& path, std::string_view data,
                   std::string_view temp_suffix) {
  AtomicReplace(path, std::as_bytes(std::span(data.data(), data.size())), temp_suffix);
}

void SyncFile(const std::filesystem::path& path) { CurrentFileSystem().SyncFile(path); }

void AtomicRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  FileSystem& fs = CurrentFileSystem();
  fs.Rename(from, to, "cannot move into place");
  fs.SyncDirectory(to.parent_path());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ThrowErrno("cannot open", path);
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file sets a failure flag on `out` only, so it passes this check and yields "".
  if (in.bad()) ThrowErrno("cannot read", path);
  return std::move(out).str();
}

}  // namespace common
