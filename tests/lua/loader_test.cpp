// Sources come only through the state's file loader: the start script,
// `require` (dots become "/") and dofile/loadfile. Also the native libraries
// and `print`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "lua/native_libs.h"
#include "lua_test_support.h"

namespace {

using engine::LogType;
namespace fs = std::filesystem;

// A loader that refuses every file the way the shell's authenticated loader
// does for a module missing from the release.
class RefusingLoader : public lua::LuaFileLoader {
 public:
  // Throws where a loader could return an empty optional, so the tests can tell a refusal from a
  // file that is simply not there.
  std::optional<common::Bytes> ReadFile(const std::string&) override {
    throw common::FileNotFoundException("Lua module absent from authenticated release");
  }
};

// Writes files under a temporary directory.
class SourceDir : public engine_test::TempDir {
 public:
  // Creates the parent directories first, which deep/only.lua needs. The stream is a temporary, so
  // the file is closed and complete when this returns.
  void Write(const std::string& name, const std::string& text) const {
    fs::create_directories((path() / name).parent_path());
    std::ofstream(path() / name) << text;
  }
};

std::unique_ptr<lua_test::MemoryLoader> Sources(std::map<std::string, std::string> files) {
  return std::make_unique<lua_test::MemoryLoader>(std::move(files));
}

using lua_test::ErrorOf;

class LoaderTest : public ::testing::Test {
 protected:
  lua_test::LogCapture log;
};

TEST_F(LoaderTest, RequireAsksTheLoaderWithDotsAsSlashes) {
  auto loader = Sources({{"game/ui/Lobby.lua", "return { title = 'lobby', name = ... }"}});
  // The loader is moved into the state on the next line. This pointer stays usable for as long as
  // the state owns the loader.
  auto* sources = loader.get();
  lua::LuaState state(std::move(loader));
  // The second require is answered from package.loaded, so the loader sees one request.
  state.DoString("m = require 'game.ui.Lobby'; again = require 'game.ui.Lobby'");
  EXPECT_EQ(state.GetTable("m").Get<std::string>("title"), "lobby");
  // require passes the module name to the chunk as "...", and it keeps the dots; only the loader's
  // path has slashes.
  EXPECT_EQ(state.GetTable("m").Get<std::string>("name"), "game.ui.Lobby");
  EXPECT_EQ(sources->requested, std::vector<std::string>{"game/ui/Lobby.lua"});  // loaded once
}

TEST_F(LoaderTest, MissingModuleFailsWithTheLoadersText) {
  lua::LuaState state(Sources({}));
  std::string error = ErrorOf(state, "require 'game.absent'");
  EXPECT_NE(error.find("module 'game.absent' not found"), std::string::npos) << error;
  // The loader's part of the message shows the path it was asked for, with the dot turned into a
  // slash and .lua added.
  EXPECT_NE(error.find("no file 'game/absent.lua' in the loader's search directories"),
            std::string::npos)
      << error;
}

TEST_F(LoaderTest, LoaderErrorsReachTheRequiringCode) {
  lua::LuaState state(std::make_unique<RefusingLoader>());
  state.DoString("ok, err = pcall(require, 'game.main')");
  lua_State* L = state.L();
  lua_getglobal(L, "err");
  // An exact match: the exception's text becomes the Lua error unchanged, with no position and no
  // "module not found" around it.
  EXPECT_STREQ(lua_tostring(L, -1), "Lua module absent from authenticated release");
  lua_pop(L, 1);
  // Called from C++, the loader's own exception type comes through and is not turned into a
  // LuaException.
  EXPECT_THROW(state.DoFile("Main.lua"), common::FileNotFoundException);
}

TEST_F(LoaderTest, NothingIsReadFromDiskBehindTheLoader) {
  SourceDir dir;
  dir.Write("ondisk.lua", "return 1");
  lua::LuaState state(Sources({}));
  state.SetGlobal("dir", dir.path().string());
  // Both search paths point at a directory that really holds ondisk.lua, so only the loader's say
  // can make the require fail.
  std::string error = ErrorOf(
      state, "package.path = dir .. '/?.lua'; package.cpath = dir .. '/?.so'; require 'ondisk'");
  EXPECT_NE(error.find("module 'ondisk' not found"), std::string::npos) << error;
  // ErrorOf gives an empty text when the chunk succeeds, so anything else means dofile refused the
  // absolute path too.
  EXPECT_NE(ErrorOf(state, "dofile(dir .. '/ondisk.lua')"), "");
}

TEST_F(LoaderTest, DefaultLoaderSearchesItsDirectoriesInOrder) {
  SourceDir first, second;
  first.Write("shared.lua", "return 'first'");
  second.Write("shared.lua", "return 'second'");
  second.Write("deep/only.lua", "return 'only second'");
  // shared exists in both directories and the earlier one wins; deep.only is missing from the
  // first, so the search moves on to the second.
  lua::LuaState state(
      std::make_unique<lua::LuaFileLoader>(std::vector<fs::path>{first.path(), second.path()}));
  state.DoString("a = require 'shared'; b = require 'deep.only'");
  lua_State* L = state.L();
  lua_getglobal(L, "a");
  lua_getglobal(L, "b");
  // b was pushed last and sits at -1, which leaves a at -2.
  EXPECT_STREQ(lua_tostring(L, -2), "first");
  EXPECT_STREQ(lua_tostring(L, -1), "only second");
  lua_pop(L, 2);
}

TEST_F(LoaderTest, StartScriptAndFileGlobalsUseTheLoader) {
  lua::LuaState state(Sources({{"Main.lua", "main_ran = true; return 1"},
                               {"util.lua", "return 40 + ..."},
                               {"Bad.lua", "this is not lua"},
                               {"Throws.lua", "error('thrown at start')"}}));
  state.DoFile("Main");  // ".lua" is added
  EXPECT_EQ(ErrorOf(state, "assert(main_ran)"), "");
  // The loaded chunk gets its argument as "...", so util.lua returns 40 + 2. Here too .lua is
  // added to the name.
  EXPECT_EQ(ErrorOf(state, "assert(loadfile('util')(2) == 42)"), "");
  // Runs the file again and passes on its return value, 1.
  EXPECT_EQ(ErrorOf(state, "assert(dofile('Main.lua') == 1)"), "");
  // A missing file makes loadfile return nil and a message, not raise.
  EXPECT_EQ(
      ErrorOf(state, "local f, err = loadfile('nope'); assert(f == nil and err:find('nope.lua'))"),
      "");
  // An absent file keeps the loader's exception type; a script that does not parse or that raises
  // gives a LuaException, as the next two blocks check.
  EXPECT_THROW(state.DoFile("Absent.lua"), common::FileNotFoundException);
  try {
    state.DoFile("Bad.lua");
    // Reached only if DoFile did not throw.
    FAIL();
  } catch (const lua::LuaException& e) {
    EXPECT_NE(std::string(e.what()).find("Bad.lua:1:"), std::string::npos) << e.what();
  }
  try {
    state.DoFile("Throws.lua");
    FAIL();
  } catch (const lua::LuaException& e) {
    EXPECT_NE(std::string(e.what()).find("Throws.lua:1: thrown at start"), std::string::npos)
        << e.what();
    EXPECT_NE(e.traceback().find("stack traceback:"), std::string::npos);
  }
}

TEST_F(LoaderTest, NativeLibrariesAreAvailable) {
  lua::LuaState state(Sources({}));
  lua::OpenStandardNativeLibs(state);
  lua::PreloadMimeCore(state);
  lua::OpenJsonLibs(state);
  // One known answer for each library. lpeg.match returns the position after the match, 3 for the
  // two letters of ab. Packing 258 big-endian in two bytes gives 1 and 2, as 258 = 1 * 256 + 2.
  // The plain cjson raises on bad input, while cjson.safe returns nil and a message. Once cjson is
  // removed from package.loaded, require has to load it again, so the library must stay available
  // after its first use.
  state.DoString(R"(
    local cjson = require 'cjson'
    assert(cjson.encode({1, 2}) == '[1,2]')
    assert(cjson.decode('{"a":3}').a == 3)
    assert(not pcall(cjson.decode, '{'))
    local safe = require 'cjson.safe'
    local v, err = safe.decode('{')
    assert(v == nil and type(err) == 'string')
    local lpeg = require 'lpeg'
    assert(lpeg.match(lpeg.P'ab', 'abc') == 3)
    local mime = require 'mime.core'
    assert(mime.b64('ab') == 'YWI=')
    assert(require('struct').pack('>H', 258) == '\1\2')
    local pb = require 'pb'
    assert(type(pb.encode) == 'function' and require('pb') == pb)
    package.loaded['cjson'] = nil
    assert(require('cjson').encode(true) == 'true')
  )");
}

TEST_F(LoaderTest, NoNativeLibraryIsReportedMissing) {
  lua::LuaState state(Sources({}));
  lua::OpenStandardNativeLibs(state);
  EXPECT_EQ(log.Count("not available", LogType::Warning), 0);
}

TEST_F(LoaderTest, DataFilesAreReadByTheirExactNamesInsideTheSearchDirectories) {
  engine_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "proto");
  common::AtomicReplace(dir.path() / "proto" / "game.pb", "schema");
  lua::LuaFileLoader loader({dir.path()});
  auto bytes = loader.ReadDataFile("proto/game.pb");
  // Stops the test here if nothing was read, before the optional is dereferenced.
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "schema");
  // A missing data file gives an empty optional, not an exception. This differs from DoFile, which
  // turns Main into Main.lua.
  EXPECT_FALSE(loader.ReadDataFile("proto/game").has_value()) << "no extension is added";
  // An empty name, an absolute one, and two that climb out. In the last, the first ".." only
  // returns to the search directory and the second leaves it, so looking at the start of the name
  // would not be enough.
  for (const char* unsafe : {"", "/etc/passwd", "../secret.pb", "proto/../../secret.pb"}) {
    EXPECT_THROW(loader.ReadDataFile(unsafe), std::invalid_argument) << unsafe;
  }
}

TEST_F(LoaderTest, PrintGoesToTheLog) {
  lua::LuaState state(Sources({}));
  state.DoString("print('score', 10, nil, true)");
  // One print makes one log line, however many arguments it has. They are joined by tabs, with nil
  // and true written out and no line break at the end.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "score\t10\tnil\ttrue");
  EXPECT_EQ(log.lines[0].type, LogType::Log);
}

}  // namespace
