/*
 * Turns script, module and data names into file contents. ReadFile and ReadDataFile differ in how
 * they prepare the name, one completing the extension and the other checking the path, and both
 * end in FirstInSearchDirs. With no search directories every valid name yields nothing.
 */
#include "lua/lua_file_loader.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/atomic_file.h"

namespace lua {

// The comparison is case-sensitive: "Main" and "Main.lua" both give "Main.lua", but "Main.LUA"
// gives "Main.LUA.lua".
std::string LuaFileLoader::WithLuaExtension(const std::string& file_name) {
  constexpr std::string_view kExt = ".lua";
  if (file_name.size() >= kExt.size() &&
      file_name.compare(file_name.size() - kExt.size(), kExt.size(), kExt) == 0) {
    return file_name;
  }
  return file_name + std::string(kExt);
}

// Every dot becomes a slash, so the extension must not be passed in: "a.lua" would give
// "a/lua.lua".
std::string LuaFileLoader::ModuleFileName(const std::string& module) {
  std::string path = module;
  std::replace(path.begin(), path.end(), '.', '/');
  return path + ".lua";
}

std::optional<common::Bytes> LuaFileLoader::ReadFile(const std::string& file_name) {
  const std::string name = WithLuaExtension(file_name);
  return FirstInSearchDirs(name);
}

std::optional<common::Bytes> LuaFileLoader::ReadDataFile(const std::string& file_name) {
  const std::filesystem::path name(file_name);
  // Compares whole path segments, so "a..b" passes while "x/../y" is refused.
  if (file_name.empty() || name.is_absolute() ||
      std::any_of(name.begin(), name.end(),
                  [](const std::filesystem::path& part) { return part == ".."; })) {
    throw std::invalid_argument("not a relative file name inside the program: " + file_name);
  }
  return FirstInSearchDirs(name);
}

std::optional<common::Bytes> LuaFileLoader::FirstInSearchDirs(
    const std::filesystem::path& name) const {
  for (const auto& dir : search_dirs_) {
    std::filesystem::path candidate = dir / name;
    std::error_code ec;
    // The error_code overload makes a failed lookup count as no match, so the search moves on to
    // the next directory.
    if (std::filesystem::is_regular_file(candidate, ec)) {
      std::string text = common::ReadFile(candidate);
      return common::Bytes(text.begin(), text.end());
    }
  }
  return std::nullopt;
}

std::string LuaFileLoader::MissingText(const std::string& file_name) const {
  return "no file '" + WithLuaExtension(file_name) + "' in the loader's search directories";
}

}  // namespace lua
