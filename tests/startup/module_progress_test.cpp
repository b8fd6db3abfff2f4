// What the start-up view shows while base modules are prepared side by
// side: the bar over their bytes and the line of the downloads.
#include "startup/module_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roomshell {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

TEST(ModuleProgressTest, TheBarRunsOverTheBytesOfAllModulesAndNeverGoesBack) {
  // A cached module of 1 MiB, a download of 3 MiB.
  ModuleProgress p({kMiB, 3 * kMiB});
  EXPECT_EQ(p.Bar(), 0);
  p.Finish(0, 0.0);
  EXPECT_DOUBLE_EQ(p.Bar(), 25);
  p.Report(1, 0.5f, 0.1);
  EXPECT_DOUBLE_EQ(p.Bar(), 62.5);
  p.Report(1, 0.25f, 0.2);  // a download that started over holds its mark
  EXPECT_DOUBLE_EQ(p.Bar(), 62.5);
  p.Report(1, 7.0f, 0.3);  // nothing overshoots
  EXPECT_DOUBLE_EQ(p.Bar(), 100);

  // Sizes that say nothing: each module counts the same.
  ModuleProgress unsized({0, 0, 0});
  unsized.Finish(1, 0.0);
  EXPECT_DOUBLE_EQ(unsized.Bar(), 100.0 / 3);
  EXPECT_EQ(ModuleProgress({}).Bar(), 0);
}

TEST(ModuleProgressTest, OnlyDownloadsCountInTheLine) {
  ModuleProgress p({kMiB, 4 * kMiB, 2 * kMiB});
  p.Finish(0, 0.0);       // from the cache: no report at all
  p.Report(2, 1.0, 0.0);  // the client's own copy: whole at its first report
  EXPECT_FALSE(p.Downloading());
  EXPECT_EQ(p.Line(), "");
  p.Report(1, 0.25, 0.1);
  EXPECT_TRUE(p.Downloading());
  EXPECT_EQ(p.DownloadTotal(), 4 * kMiB);
  EXPECT_EQ(p.DownloadedBytes(), kMiB);
  EXPECT_EQ(p.Line(), "正在下载更新 1.0MB/4.0MB");  // no speed yet
}

// A continued download starts where it stopped; its kept bytes are not
// speed. The speed is that of the last few seconds, so a stall shows.
TEST(ModuleProgressTest, AContinuedDownloadStartsWhereItStoppedAndTheSpeedIsRecent) {
  ModuleProgress p({40 * kMiB});
  p.Report(0, 15.0 / 40, 10.0);
  EXPECT_EQ(p.Line(), "正在下载更新 15.0MB/40.0MB");
  EXPECT_EQ(p.Speed(), std::nullopt);
  p.Report(0, 17.0 / 40, 11.0);
  ASSERT_TRUE(p.Speed().has_value());
  EXPECT_NEAR(*p.Speed(), 2.0 * kMiB, 1);
  EXPECT_EQ(p.Line(), "正在下载更新 17.0MB/40.0MB，2.0MB/s");
  // Stalled for longer than the window: nothing came in it.
  p.Report(0, 17.0 / 40, 12.0);
  p.Report(0, 17.0 / 40, 11.0 + ModuleProgress::kSpeedWindow + 1);
  EXPECT_EQ(p.Line(), "正在下载更新 17.0MB/40.0MB，0KB/s");
  p.Finish(0, 16.0);
  EXPECT_EQ(p.DownloadedBytes(), 40 * kMiB);
}

TEST(ModuleProgressTest, AmountsReadAsTheViewShowsThem) {
  struct Case {
    double bytes;
    const char* shown;
  };
  for (const Case& c :
       {Case{0, "0KB"}, Case{1023, "0KB"}, Case{512 * 1024, "512KB"}, Case{kMiB - 1, "1023KB"},
        Case{kMiB, "1.0MB"}, Case{15.04 * kMiB, "15.0MB"}, Case{-5, "0KB"}}) {
    EXPECT_EQ(ModuleProgress::Amount(c.bytes), c.shown) << c.bytes;
  }
}

}  // namespace

}  // namespace roomshell
