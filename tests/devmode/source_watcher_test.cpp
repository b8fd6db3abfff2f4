// The source watcher: the usual ways an editor saves make one batch each,
// scratch files are left out, new folders are watched.
#include "devmode/source_watcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace roomshell {
namespace {

namespace fs = std::filesystem;
using Clock = SourceWatcher::Clock;
// Added to the time handed to Poll, so the tests step over the quiet time without sleeping. It has
// to be at least as long as that quiet time, or the second poll would find no batch.
constexpr std::chrono::seconds kSettled{1};

// The stream closes on return, so the whole text is in the file before the caller renames, removes
// or polls.
void Write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

class SourceWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "lua" / "game");
    Write(dir_.path() / "lua" / "Main.lua", "-- main\n");
    Write(dir_.path() / "lua" / "game" / "title.lua", "return 'a'\n");
    // Watched only once the files exist, so that making them is not a change in the first batch.
    watcher_.Watch(dir_.path());
  }
  // The batch the events so far make, read as if the quiet time had passed.
  // (The first poll reads them, the second comes after the quiet time.)
  std::optional<SourceWatcher::Batch> Settled() {
    // A batch already due now is returned at once, so a test that expects none also fails on an
    // early one.
    if (auto batch = watcher_.Poll(Clock::now())) return batch;
    return watcher_.Poll(Clock::now() + kSettled);
  }
  fs::path File(const char* name) const { return dir_.path() / name; }

  // Declared before watcher_ and so destroyed after it: the watcher is gone before its folder.
  engine_test::TempDir dir_;
  SourceWatcher watcher_;
};

TEST_F(SourceWatcherTest, EachWayOfSavingIsOneBatch) {
  struct Case {
    const char* how;
    std::function<void(const fs::path& dir)> save;
    // Relative to the watched folder and in the order the batch must list them, as the vectors are
    // compared element by element.
    std::vector<const char*> files;
  };
  // The cases share one folder and one watcher, so each starts from the files the one before left.
  const std::vector<Case> cases = {
      {"write then rename",
       [](const fs::path& dir) {
         Write(dir / "lua" / ".Main.lua.swp", "x");
         Write(dir / "lua" / "Main.lua.tmp~", "-- new\n");
         fs::rename(dir / "lua" / "Main.lua.tmp~", dir / "lua" / "Main.lua");
       },
       {"lua/Main.lua"}},
      {"truncate then write",
       [](const fs::path& dir) {
         // Opening empties the file and the text follows, two changes that must still make one
         // batch.
         std::ofstream out(dir / "lua" / "game" / "title.lua", std::ios::trunc);
         out.flush();
         out << "return 'b'\n";
       },
       {"lua/game/title.lua"}},
      {"several files at once",
       [](const fs::path& dir) {
         Write(dir / "lua" / "Main.lua", "-- again\n");
         Write(dir / "lua" / "game" / "title.lua", "return 'c'\n");
       },
       {"lua/Main.lua", "lua/game/title.lua"}},
      {"an editor's probe file made and removed",
       [](const fs::path& dir) {
         Write(dir / "lua" / "4913", "");
         fs::remove(dir / "lua" / "4913");
         Write(dir / "lua" / "Main.lua", "-- probe\n");
       },
       {"lua/Main.lua"}},
      {"a new folder and a file in it",
       [](const fs::path& dir) {
         // Folder and file are both made before the next poll; the batch must name the file and
         // not the folder.
         fs::create_directories(dir / "lua" / "extra");
         Write(dir / "lua" / "extra" / "more.lua", "return 1\n");
       },
       {"lua/extra/more.lua"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    c.save(dir_.path());
    // Not ready until it has been quiet.
    EXPECT_FALSE(watcher_.Poll(Clock::now()).has_value());
    std::optional<SourceWatcher::Batch> batch = watcher_.Poll(Clock::now() + kSettled);
    ASSERT_TRUE(batch.has_value());
    std::vector<fs::path> expected;
    for (const char* name : c.files) expected.push_back(File(name));
    EXPECT_EQ(batch->files, expected);
    EXPECT_FALSE(Settled().has_value()) << "one save, one batch";
  }
}

TEST_F(SourceWatcherTest, AWatchedFileAloneAmongOthers) {
  engine_test::TempDir other;
  Write(other.path() / "release.json", "{}");
  watcher_.WatchFile(other.path() / "release.json");
  // In the same folder as the watched file, yet it must make no batch.
  Write(other.path() / "notes.txt", "not watched");
  EXPECT_FALSE(Settled().has_value());
  Write(other.path() / "release.json", "{\"sequence\": 2}");
  std::optional<SourceWatcher::Batch> batch = Settled();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->files, std::vector<fs::path>{other.path() / "release.json"});
}

}  // namespace
}  // namespace roomshell
