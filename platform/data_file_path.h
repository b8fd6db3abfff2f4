// The one rule for every file name a script hands the shell (local text
// files, pictures, downloads, share pictures, voice messages): a name is a
// path relative to a folder of the persistent data directory, and it is
// refused, before anything is read, written or sent, when it could name
// anything outside that folder or something the shell keeps for itself.
//
// Refused, with ArgumentException "<call>: file name "<name>" refused: <why>"
// (the name shown up to its first NUL and cut short when long):
// - an empty name, or one whose last segment is empty or "." (no file);
// - an absolute name (leading "/");
// - a ".." segment;
// - a NUL or a backslash anywhere (a backslash is a separator elsewhere);
// - a name over kMaxNameBytes, or a segment over kMaxSegmentBytes (room is
//   left for the suffixes of temporary files and thumbnails);
// - in the data directory itself, a first segment the shell owns: the
//   secure release cache, the preference file and the installer download,
//   whose loss or corruption would stop the next start-up.
// Names are never resolved against the working folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace roomshell {

inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kMaxSegmentBytes = 200;

// Throws as above when `name` may not name a file under a folder; `call` is
// the script member that was given it ("QRCodePicture.CombanitePicture").
void CheckFileName(std::string_view call, std::string_view name);

// The file `name` in the persistent data directory D (the shell's own
// entries there refused as well).
std::filesystem::path DataFilePath(std::string_view call, std::string_view name);

// The file `name` under `folder`, a folder inside D (such as D/UserData).
std::filesystem::path FileUnder(std::string_view call, const std::filesystem::path& folder,
                                std::string_view name);

}  // namespace roomshell
