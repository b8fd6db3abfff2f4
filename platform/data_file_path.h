// The one rule for every file name a script hands the shell (local text
// files, pictures, downloads, share pictures): a name is either relative to
// the call's folder (the persistent data directory D, or a folder inside it
// such as D/UserData) or absolute, as scripts build it from
// engine.Application.persistentDataPath ("D/x.jpg"). It is refused, before
// anything is read, written or sent, when it could name anything outside the
// data folder or something the shell keeps for itself.
//
// Refused, with ArgumentException "<call>: file name "<name>" refused: <why>"
// (the name shown up to its first NUL and cut short when long):
// - an empty name, or one whose last segment is empty, "." or ".." (no file);
// - a NUL or a backslash anywhere (a backslash is a separator elsewhere);
// - a name over kMaxNameBytes, or a segment over kMaxSegmentBytes (room is
//   left for the suffixes of temporary files and thumbnails);
// - a relative name that climbs out of its folder ("../x", "a/../../x");
// - a name whose path, with ".", "..", repeated slashes and every symbolic
//   link resolved, lies outside its folder (relative names) or outside D
//   (every name: a folder inside D that is itself a link leading out gives
//   no way out either);
// - in D itself, an entry the shell owns or reads back and trusts: the
//   secure release cache, the preference file, the installer download and
//   the crash reports, whose loss, corruption or forgery would stop the next
//   start-up or be uploaded as the shell's own.
// Names are never resolved against the working folder. The path returned is
// the resolved one, so a link checked here is not followed again later.
#pragma once

#include <filesystem>
#include <string_view>

namespace roomshell {

inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kMaxSegmentBytes = 200;

// A name that is no path at all (a voice message's name, which becomes part
// of a URL): throws as above when `name` breaks the text rules, is absolute
// or has a ".." segment. `call` is the script member that was given it
// ("Voice.DownLoad").
void CheckFileName(std::string_view call, std::string_view name);

// The file `name` in the persistent data directory D (the shell's own
// entries there refused as well).
std::filesystem::path DataFilePath(std::string_view call, std::string_view name);

// The file `name` under `folder`, a folder inside D (such as D/UserData); an
// absolute name may name any file of D that DataFilePath accepts.
std::filesystem::path FileUnder(std::string_view call, const std::filesystem::path& folder,
                                std::string_view name);

}  // namespace roomshell
