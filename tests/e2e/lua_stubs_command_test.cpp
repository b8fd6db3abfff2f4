// `roomshell-release stubs --out DIR` as a program: it writes the shipped
// annotation files (which the census test holds to the bindings), replaces
// the ones of an earlier run, removes a file of its own that the bindings
// no longer give, and leaves every other file of the folder alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> LuaFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".lua")
      files[entry.path().filename().string()] = common::ReadFile(entry.path());
  }
  return files;
}

TEST(LuaStubsCommand, WritesTheShippedFilesAndRemovesOnlyItsOwnStaleOnes) {
  engine_test::TempDir temp;
  const fs::path out = temp.path() / "stubs";
  const std::map<std::string, std::string> shipped =
      LuaFiles(fs::path(ROOMSHELL_SOURCE_DIR) / "docs" / "lua-stubs");
  ASSERT_FALSE(shipped.empty());
  // An earlier run's file for a table that is gone, a changed one, and a
  // file of the developer's.
  // The three lines every written file begins with.
  const std::string& first = shipped.begin()->second;
  const std::string header =
      first.substr(0, first.find('\n', first.find('\n', first.find('\n') + 1) + 1) + 1);
  common::AtomicReplace(out / "gone.lua", header + "\n---@class gone.Thing\n");
  common::AtomicReplace(out / shipped.begin()->first, header + "-- changed\n");
  common::AtomicReplace(out / "mine.lua", "---@meta\n-- my own annotations\n");

  e2e::ChildProcess run({ROOMSHELL_RELEASE_PATH, "stubs", "--out", out.string()},
                        temp.path() / "err");
  const std::string printed = run.ReadRest();
  ASSERT_EQ(run.Wait(), 0) << common::ReadFile(temp.path() / "err");
  EXPECT_EQ(printed,
            std::to_string(shipped.size()) + " annotation files in " + out.string() + "\n");

  std::map<std::string, std::string> written = LuaFiles(out);
  ASSERT_EQ(written.count("mine.lua"), 1u);
  EXPECT_EQ(written["mine.lua"], "---@meta\n-- my own annotations\n");
  written.erase("mine.lua");
  EXPECT_EQ(written.count("gone.lua"), 0u);
  for (const auto& [name, text] : shipped) EXPECT_TRUE(written[name] == text) << name;
  EXPECT_EQ(written.size(), shipped.size());
}

}  // namespace
