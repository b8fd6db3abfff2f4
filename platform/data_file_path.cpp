#include "platform/data_file_path.h"

#include <string>
#include <system_error>

#include "common/errors.h"
#include "engine/paths.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;

constexpr size_t kShownBytes = 80;

// The shell's own entries of the data directory, with the temporary names
// written beside them ("preferences.txt.tmp", "apk-update.apk.part"): the
// release cache, the crash reports it uploads at the next start, the
// preference file and the installer download.
constexpr std::string_view kOwnFolders[] = {"SecurePack", "crash"};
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

// The segments of `name` between slashes ("a//b" has an empty one).
template <typename Visit>
void ForEachSegment(std::string_view name, Visit visit) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    visit(name.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view LastSegment(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// What holds for every name, whatever folder it is taken in.
void CheckText(std::string_view call, std::string_view name) {
  if (name.empty()) Refuse(call, name, "it is empty");
  if (name.find('\0') != std::string_view::npos) Refuse(call, name, "it contains a NUL character");
  if (name.find('\\') != std::string_view::npos) Refuse(call, name, "it contains a backslash");
  if (name.size() > kMaxNameBytes) Refuse(call, name, "it is too long");
  ForEachSegment(name, [&](std::string_view segment) {
    if (segment.size() > kMaxSegmentBytes) Refuse(call, name, "a part of it is too long");
  });
}

void CheckNamesAFile(std::string_view call, std::string_view name) {
  const std::string_view last = LastSegment(name);
  if (last.empty() || last == "." || last == "..") Refuse(call, name, "it names no file");
}

// Whether `path` lies below `folder` (both absolute and normal): "folder/x",
// never the folder itself.
bool Below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The first segment of `path` below `root`, empty when it is not below it.
std::string FirstBelow(const fs::path& path, const fs::path& root) {
  if (!Below(path, root)) return {};
  return path.lexically_relative(root).begin()->string();
}

bool OwnedByTheShell(const std::string& first) {
  for (std::string_view folder : kOwnFolders) {
    if (first == folder) return true;
  }
  for (std::string_view prefix : kOwnFilePrefixes) {
    if (std::string_view(first).starts_with(prefix)) return true;
  }
  return false;
}

// `folder` absolute and normal, without a trailing slash.
fs::path Normal(const fs::path& folder) {
  fs::path normal = fs::absolute(folder).lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// The path with every link of its existing part followed; refused when that
// fails (a loop of links, a folder that cannot be searched).
fs::path Resolved(std::string_view call, std::string_view name, const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) Refuse(call, name, "it cannot be resolved");
  return resolved;
}

fs::path Locate(std::string_view call, const fs::path& folder, std::string_view name) {
  CheckText(call, name);
  const fs::path root = Normal(engine::Paths::persistentDataPath());
  const bool absolute = name.front() == '/';
  const fs::path base = absolute ? root : Normal(folder);
  const fs::path named = absolute ? fs::path(name) : base / name;
  const fs::path lexical = named.lexically_normal();
  // Judged on the text first, so that nothing outside is even looked at.
  if (!absolute && !Below(lexical, base) && lexical != base) {
    Refuse(call, name, "it leaves the data folder");
  }
  CheckNamesAFile(call, name);
  const fs::path resolved = Resolved(call, name, named);
  // The folder a relative name is taken in (D/UserData, D/imgcache) may be
  // a link itself: the file must lie inside both it and D.
  const fs::path real_root = Resolved(call, name, root);
  if (!Below(resolved, Resolved(call, name, base)) || !Below(resolved, real_root)) {
    Refuse(call, name, "it leaves the data folder");
  }
  // The shell's entries, by the name as written and as resolved (a link
  // elsewhere in D may lead into them).
  if (OwnedByTheShell(FirstBelow(lexical, root)) ||
      OwnedByTheShell(FirstBelow(resolved, real_root))) {
    Refuse(call, name, "the shell keeps that file for itself");
  }
  return resolved;
}

}  // namespace

void CheckFileName(std::string_view call, std::string_view name) {
  CheckText(call, name);
  if (name.front() == '/') Refuse(call, name, "it is an absolute path");
  ForEachSegment(name, [&](std::string_view segment) {
    if (segment == "..") Refuse(call, name, "it leaves the data folder");
  });
  CheckNamesAFile(call, name);
}

std::filesystem::path DataFilePath(std::string_view call, std::string_view name) {
  return Locate(call, engine::Paths::persistentDataPath(), name);
}

std::filesystem::path FileUnder(std::string_view call, const std::filesystem::path& folder,
                                std::string_view name) {
  return Locate(call, folder, name);
}

}  // namespace roomshell
