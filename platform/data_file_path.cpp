/*
 * Turns a file name into a path inside a folder, or throws ArgumentException naming the call and
 * the reason. CheckFileName judges the text alone and touches no file. Both path builders run it
 * before joining; DataFilePath also refuses the shell's own entries, which FileUnder does not.
 */
#include "platform/data_file_path.h"

#include <string>

#include "common/errors.h"
#include "engine/paths.h"

namespace roomshell {

namespace {

constexpr size_t kShownBytes = 80;

// The shell's own entries of the data directory, with the temporary names
// written beside them ("preferences.txt.tmp", "apk-update.apk.part").
constexpr std::string_view kOwnFolders[] = {"SecurePack"};
// Matched as prefixes, so "preferences.txt.bak" is refused as well, while a folder name must match
// whole.
constexpr std::string_view kOwnFilePrefixes[] = {"preferences.txt", "apk-update.apk"};

// The quoted name stops at its first NUL, which would otherwise cut the message short for code
// reading it as a C string.
[[noreturn]] void Refuse(std::string_view call, std::string_view name, const char* why) {
  std::string_view shown = name.substr(0, name.find('\0'));
  std::string text(shown.substr(0, kShownBytes));
  if (shown.size() > kShownBytes) text += "...";
  throw common::ArgumentException(std::string(call) + ": file name \"" + text +
                                  "\" refused: " + why);
}

// The first segment that names something: "./a//b" is in "a".
std::string_view FirstSegment(std::string_view name) {
  for (;;) {
    std::string_view segment = name.substr(0, name.find('/'));
    // The last segment is returned even if it is empty or ".", as no slash is left to drop after
    // it.
    if ((segment != "." && !segment.empty()) || segment.size() == name.size()) return segment;
    name.remove_prefix(segment.size() + 1);
  }
}

// Relies on CheckFileName having refused "..": otherwise "x/../SecurePack" would show only "x"
// here.
bool OwnedByTheShell(std::string_view name) {
  std::string_view first = FirstSegment(name);
  for (std::string_view folder : kOwnFolders) {
    if (first == folder) return true;
  }
  for (std::string_view prefix : kOwnFilePrefixes) {
    if (first.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

void CheckFileName(std::string_view call, std::string_view name) {
  // Has to come first, because front() below is undefined on an empty view.
  if (name.empty()) Refuse(call, name, "it is empty");
  if (name.find('\0') != std::string_view::npos) Refuse(call, name, "it contains a NUL character");
  if (name.find('\\') != std::string_view::npos) Refuse(call, name, "it contains a backslash");
  // Joining an absolute path to a folder would discard the folder.
  if (name.front() == '/') Refuse(call, name, "it is an absolute path");
  if (name.size() > kMaxNameBytes) Refuse(call, name, "it is too long");
  size_t start = 0;
  std::string_view segment;
  // The test is <= so that a trailing slash yields a last, empty segment: "a/" gives "a", then "",
  // which is refused after the loop.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    segment = name.substr(start, end - start);
    if (segment == "..") Refuse(call, name, "it leaves the data folder");
    if (segment.size() > kMaxSegmentBytes) Refuse(call, name, "a part of it is too long");
    start = end + 1;
  }
  if (segment.empty() || segment == ".") Refuse(call, name, "it names no file");
}

std::filesystem::path DataFilePath(std::string_view call, std::string_view name) {
  CheckFileName(call, name);
  if (OwnedByTheShell(name)) Refuse(call, name, "the shell keeps that file for itself");
  return std::filesystem::path(engine::Paths::persistentDataPath()) / std::string(name);
}

std::filesystem::path FileUnder(std::string_view call, const std::filesystem::path& folder,
                                std::string_view name) {
  CheckFileName(call, name);
  return folder / std::string(name);
}

}  // namespace roomshell
