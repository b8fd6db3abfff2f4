// The roomshell program on a release built in the test: it verifies the
// release, starts its Lua program from "base/base_script", and the
// program's output appears in its log. A module on disk under the name of
// one the release lacks is never loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/atomic_file.h"
#include "tests/app/lua_host_fixture.h"
#include "tests/support/child_process.h"

namespace roomshell {

namespace app_test {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  common::AtomicReplace(path, text);
}

TEST_F(LuaHostTest, RoomshellRunsTheReleasedProgramAndNothingFromDisk) {
  Build(
      {BaseScript("print('released program loaded')\n"
                  "function Main()\n"
                  "  print('Main of the release runs')\n"
                  "  print('secret module:', pcall(require, 'secret'))\n"
                  "end\n")});
  const fs::path data = dir_ / "child-data";
  const std::string marker = "print('module from disk ran')\nreturn {}\n";
  WriteText(data / "Android" / "Pack" / "lua" / "secret.lua", marker);
  WriteText(data / "secret.lua", marker);

  const fs::path err = dir_ / "roomshell.err";
  e2e::ChildProcess roomshell({ROOMSHELL_PROGRAM, "--install-dir", (dir_ / "install").string(),
                               "--data-dir", data.string(), "--ca-file", channel_->ca_file(),
                               "--virtual-time", "--seconds", "600", "--log-level", "info"},
                              err);
  const int status = roomshell.Wait(std::chrono::seconds(120));
  const std::string log = common::ReadFile(err);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("released program loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("Main of the release runs"), std::string::npos) << log;
  EXPECT_NE(log.find("secret module:\tfalse\tLua module absent from authenticated release"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("module from disk ran"), std::string::npos) << log;
  EXPECT_NE(log.find("roomshell runs release 1"), std::string::npos) << log;
}

}  // namespace
}  // namespace app_test

}  // namespace roomshell
