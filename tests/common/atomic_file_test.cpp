#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/errors.h"
#include "common/file_system.h"
#include "tests/support/forgetful_file_system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = engine_test::MakeTempDir("atomic-"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicFileTest, CreatesParentsAndReplacesContent) {
  fs::path target = dir_ / "a" / "b" / "file.bin";
  common::AtomicReplace(target, std::string_view("first"));
  EXPECT_EQ(common::ReadFile(target), "first");
  common::AtomicReplace(target, std::string_view("second, longer"));
  EXPECT_EQ(common::ReadFile(target), "second, longer");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(AtomicFileTest, CustomSuffixLeavesNoTemporary) {
  fs::path target = dir_ / "x.enc";
  common::AtomicReplace(target, std::string_view("payload"), ".verified");
  EXPECT_EQ(common::ReadFile(target), "payload");
  EXPECT_FALSE(fs::exists(target.string() + ".verified"));
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
  fs::path target = dir_ / "kept.txt";
  common::AtomicReplace(target, std::string_view("old"));
  // A file-size limit below the new content makes write() fail mid-way.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so the process can raise it again without privileges. The 3 bytes
  // of "old" were written before this, and the 21 new bytes cannot fit in 4.
  small.rlim_cur = 4;
  // Must come before the limit is lowered: the default action of SIGXFSZ ends the process, whereas
  // with the signal ignored write() returns an error.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(common::AtomicReplace(target, std::string_view("much longer than four")),
               common::IOException);
  // The limit and the signal handler belong to the whole process, so both are put back before
  // anything else runs.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(common::ReadFile(target), "old");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(AtomicFileTest, MissingFileIsFileNotFound) {
  EXPECT_THROW(common::ReadFile(dir_ / "none"), common::FileNotFoundException);
}

TEST_F(AtomicFileTest, RenameMovesIntoPlace) {
  fs::create_directories(dir_);
  fs::path part = dir_ / "d.part";
  common::AtomicReplace(part, std::string_view("downloaded"));
  common::AtomicRename(part, dir_ / "d.enc");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(common::ReadFile(dir_ / "d.enc"), "downloaded");
}

// What a power cut leaves after each way of putting a file in place: the
// new content, never a torn or an empty file, and never the old one once
// the call has returned. Dropping any sync of the order (the temporary
// file's, the download's before its rename, the folder's after it) fails
// here.
TEST_F(AtomicFileTest, APowerCutAfterTheCallKeepsTheNewFile) {
  struct Case {
    const char* name;
    bool existed;   // an old file was replaced
    bool download;  // written by someone else, then synced and renamed
  };
  const Case cases[] = {
      {"replaced", true, false},
      {"created", false, false},
      {"download moved over an old file", true, true},
      {"download moved into place", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    const fs::path target = folder / "file.bin";
    fs::create_directories(folder);
    if (c.existed) {
      std::ofstream(target) << "old content";
    }
    test_support::ForgetfulFileSystem disk(dir_);
    common::ScopedFileSystem in_force(disk);
    if (c.download) {
      const fs::path part = folder / "file.bin.part";
      std::ofstream(part) << "new content";
      common::SyncFile(part);
      common::AtomicRename(part, target);
    } else {
      common::AtomicReplace(target, std::string_view("new content"));
    }
    disk.Crash();
    EXPECT_EQ(common::ReadFile(target), "new content");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

// The test file system itself: what was never synced is gone after the
// crash, and a write is durable only with its folder synced.
TEST_F(AtomicFileTest, APowerCutForgetsWhatWasNotSynced) {
  std::ofstream(dir_ / "before") << "kept";
  test_support::ForgetfulFileSystem disk(dir_);
  common::ScopedFileSystem in_force(disk);
  std::ofstream(dir_ / "unsynced") << "lost";
  common::FileSystem& seam = common::CurrentFileSystem();
  const auto data = std::as_bytes(std::span("data", 4));
  auto named = seam.Create(dir_ / "synced-folder-only");
  named->Append(data);
  named->Close();
  seam.SyncDirectory(dir_);
  auto synced = seam.Create(dir_ / "synced-file-only");
  synced->Append(data);
  synced->Sync();
  synced->Close();
  disk.Crash();
  EXPECT_EQ(common::ReadFile(dir_ / "before"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "unsynced"));
  EXPECT_FALSE(fs::exists(dir_ / "synced-file-only"));
  // Named, but its content was never synced: empty, as after a real cut.
  EXPECT_EQ(common::ReadFile(dir_ / "synced-folder-only"), "");
}

}  // namespace
