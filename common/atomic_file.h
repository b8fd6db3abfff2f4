// The one way the shell replaces a file: write a temporary file beside the
// target, flush and fsync it, rename it over the target, then fsync the
// directory. A crash at any moment leaves either the old or the new file,
// never a torn one. Every file write that replaces data goes through here,
// and every call here reaches the disk through the file system in force
// (common/file_system.h), so that tests can check the order survives a crash.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Replaces `path` with `data`. The temporary file is `path` + `temp_suffix`
// (".tmp" unless the caller's format names another, such as ".verified").
// Creates missing parent directories. Throws IOException (with errno's text)
// on failure, and then removes the temporary file; the target is untouched.
void AtomicReplace(const std::filesystem::path& path, std::span<const std::byte> data,
                   std::string_view temp_suffix = ".tmp");
void AtomicReplace(const std::filesystem::path& path, std::string_view data,
                   std::string_view temp_suffix = ".tmp");

// Moves an already written and fsynced file into place: rename, then fsync
// the directory. For downloads streamed to a ".part" file.
void AtomicRename(const std::filesystem::path& from, const std::filesystem::path& to);

// fsyncs a file that was written by someone else (a download) so that a
// following AtomicRename cannot expose a torn file.
void SyncFile(const std::filesystem::path& path);

// Reads a whole file; throws FileNotFoundException when it is missing and
// IOException on other failures.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace common
