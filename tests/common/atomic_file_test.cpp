#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "common/errors.h"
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
  small.rlim_cur = 4;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(common::AtomicReplace(target, std::string_view("much longer than four")),
               common::IOException);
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

}  // namespace
