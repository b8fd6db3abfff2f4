// The Lua host's directories as the engine's paths give them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lua_const.h"
#include "tests/support/engine_fixture.h"

namespace roomshell {

namespace {

// Backslashes become slashes before the cut. "/p/Library/VP/x/Assets" loses "/Assets" and then
// everything from "/Library/VP/", leaving "/p"; a path with neither part comes back unchanged.
TEST(LuaConstTest, TheEditorProjectFolderIsCutFromTheDataPath) {
  struct Case {
    const char* data_path;
    const char* folder;
  };
  const std::vector<Case> cases = {
      {"C:\\Games\\Room\\Assets", "C:/Games/Room"},
      {"/home/dev/room/Assets", "/home/dev/room"},
      // The last "/Assets" counts, the first "/Library/VP/" before it.
      {"/a/Assets/b/Assets", "/a/Assets/b"},
      {"/p/Library/VP/x/Assets", "/p"},
      {"/data/app/base", "/data/app/base"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LuaConst::ProjectFolder(c.data_path), c.folder) << c.data_path;
}

TEST(LuaConstTest, DirectoriesFollowThePersistentDataPathUntilSet) {
  engine_test::TempDir dir;
  engine::Engine engine(engine_test::ManualOptions(dir));
  // The directories are process-wide, so a value set by an earlier test is dropped before the
  // derived ones are read.
  LuaConst::Reset();
  const std::string data = (dir.path() / "data").string();
  EXPECT_EQ(LuaConst::luaResDir(), data + "/Android/Pack/lua");
  EXPECT_EQ(LuaConst::zbsDir(), data + "/Android/Pack/lua/mobdebug/");
  LuaConst::set_luaResDir("/elsewhere/lua");
  EXPECT_EQ(LuaConst::luaResDir(), "/elsewhere/lua");
  // Reset drops the override, and the next read derives the path from the engine's data directory
  // again.
  LuaConst::Reset();
  EXPECT_EQ(LuaConst::luaResDir(), data + "/Android/Pack/lua");
  LuaConst::Reset();
}

}  // namespace

}  // namespace roomshell
