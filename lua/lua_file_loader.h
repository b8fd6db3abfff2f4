// LuaFileLoader: where the Lua state gets its sources. The state asks it for
// the start script and for every module `require` looks for ("a.b" is asked
// for as "a/b.lua").
//
// This default loader reads files under its search directories, in order
// (the bridge's editor-mode loader). The shell replaces it with a loader of
// its own by deriving and overriding ReadFile. ReadFile returns nothing for a
// file it does not have: `require` then fails listing MissingText; an
// exception thrown by ReadFile fails the `require` (or DoFile) with the
// exception's own message. ReadDataFile is the same for the files a script
// reads as data (pb.loadfile), under their exact names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"

namespace lua {

class LuaFileLoader {
 public:
  LuaFileLoader() = default;
  explicit LuaFileLoader(std::vector<std::filesystem::path> search_dirs)
      : search_dirs_(std::move(search_dirs)) {}
  virtual ~LuaFileLoader() = default;

  void AddSearchDir(std::filesystem::path dir) { search_dirs_.push_back(std::move(dir)); }
  const std::vector<std::filesystem::path>& search_dirs() const { return search_dirs_; }

  // The bytes of `file_name` (".lua" appended when missing), or nothing.
  virtual std::optional<common::Bytes> ReadFile(const std::string& file_name);
  // A data file of the program, named exactly as given (no ".lua" added):
  // the schema files pb.loadfile reads. Nothing when absent. This loader
  // refuses absolute names and ".." segments (std::invalid_argument).
  virtual std::optional<common::Bytes> ReadDataFile(const std::string& file_name);
  // One line for `require`'s "not found" message.
  virtual std::string MissingText(const std::string& file_name) const;

  // The file `require` asks for: "a.b" -> "a/b.lua".
  static std::string ModuleFileName(const std::string& module);
  static std::string WithLuaExtension(const std::string& file_name);

 private:
  // The first search folder's regular file `name`, read whole.
  std::optional<common::Bytes> FirstInSearchDirs(const std::filesystem::path& name) const;

  std::vector<std::filesystem::path> search_dirs_;
};

}  // namespace lua
