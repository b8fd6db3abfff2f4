// The image cache on real files (hashed names, the file and byte bounds,
// least recently used first out, loads that refresh) and the avatar picker
// through the simulated activity.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "pictures_fixture.h"
#include "platform/avatar_picker.h"
#include "platform/image_cache.h"
#include "tests/support/unsynced_file_system.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;

class ImageCacheTest : public PicturesTest {
 protected:
  static fs::path Dir() { return D() / "imgcache"; }
  // Takes the name from the cache's own function, so only the test with spelled-out names depends
  // on the hash.
  static fs::path FileOf(const std::string& url) { return Dir() / ImageCache::FileName(url); }
  static std::string Url(int i) {
    return "https://cdn.example/avatar/" + std::to_string(i) + ".png";
  }

  // Makes a cache file look last used `seconds_ago` seconds ago.
  static void Age(const fs::path& file, int seconds_ago) {
    // The modification time stands for the last use, so moving it back makes a file an earlier
    // candidate for eviction.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }
  static size_t FileCount() {
    size_t n = 0;
    // Iterating a directory that does not exist would throw, and before the first save there may
    // be none. Every entry counts, so a leftover temporary file would be noticed as well.
    if (!fs::exists(Dir())) return 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Dir())) ++n;
    return n;
  }
};

TEST_F(ImageCacheTest, APictureIsSavedUnderItsHashAndLoadsBack) {
  Build();
  // The expected names are written out because a change of the hash would leave files saved
  // earlier impossible to find.
  EXPECT_EQ(ImageCache::FileName("https://cdn.example/avatar/1001.png"),
            "2d95bb7fb11898789e2c6c98b06e482c");
  EXPECT_EQ(ImageCache::FileName("头像"), "4c50eef3bdaf0b4164ce179e576f2b2d");  // UTF-8 bytes

  auto picture = TwoColours(48, 32, engine::PixelFormat::RGBA32);
  ImageCache::Save("https://cdn.example/avatar/1001.png", picture.get());
  fs::path file = Dir() / "2d95bb7fb11898789e2c6c98b06e482c";
  // The file holds a JPEG even though its name has no extension and the source had an alpha
  // channel.
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(file), (std::pair{48, 32}));

  auto loaded = ImageCache::TryLoad("https://cdn.example/avatar/1001.png");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width(), 48);
  EXPECT_EQ(loaded->height(), 32);
  // JPEG loses detail, so the colours are compared with bounds and not exactly. Columns 2 and 45
  // of 48 lie near the outer edges, far from where the two colours meet.
  EXPECT_LT(loaded->GetPixel(2, 2).b, 0.1f);  // red side
  EXPECT_GT(loaded->GetPixel(45, 2).b, 0.9f);

  // Saving again replaces the file.
  ImageCache::Save("https://cdn.example/avatar/1001.png", TwoColours(8, 8).get());
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(file), (std::pair{8, 8}));
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(ImageCacheTest, NothingToLoadOrSave) {
  Build();
  auto picture = TwoColours(4, 4);
  // A missing URL, an empty one and a missing texture are each ignored without an exception and
  // without creating a file.
  ImageCache::Save(std::nullopt, picture.get());
  ImageCache::Save("", picture.get());
  ImageCache::Save("https://cdn.example/a.png", nullptr);
  EXPECT_EQ(FileCount(), 0u);
  EXPECT_FALSE(ImageCache::TryLoad(std::nullopt));
  EXPECT_FALSE(ImageCache::TryLoad(""));
  EXPECT_FALSE(ImageCache::TryLoad("https://cdn.example/never-saved.png"));
  // A destroyed texture cannot be encoded: silently nothing.
  picture->Destroy();
  ImageCache::Save("https://cdn.example/a.png", picture.get());
  EXPECT_EQ(FileCount(), 0u);
}

TEST_F(ImageCacheTest, AnUndecodableFileGivesNoneAndStays) {
  Build();
  fs::create_directories(Dir());
  // The cut file keeps its first 60 bytes, enough for the PNG signature and header, so it looks
  // like a picture until the decoder runs out of data.
  const std::pair<const char*, std::string> files[] = {
      {"https://cdn.example/text.png", "not a picture"},
      {"https://cdn.example/empty.png", ""},
      {"https://cdn.example/cut.png", PngOf(*TwoColours(30, 30)).substr(0, 60)},
  };
  for (const auto& [url, content] : files) {
    WriteFile(FileOf(url), content);
    EXPECT_FALSE(ImageCache::TryLoad(std::string(url))) << url;
    // A failed load must not delete or rewrite the file. This check stops the test before the read
    // below would need a file that is gone.
    ASSERT_TRUE(fs::exists(FileOf(url))) << url;
    EXPECT_EQ(common::ReadFile(FileOf(url)), content) << url;
  }
}

TEST_F(ImageCacheTest, TheFileBoundEvictsTheLeastRecentlyUsed) {
  // Five hundred saves without their two fsyncs each: the bound is what is
  // checked here, and the syncs alone took seconds, more on a busy disk.
  test_support::UnsyncedFileSystem disk;
  // Declared after the disk it refers to, so the replacement ends before that object is destroyed.
  common::ScopedFileSystem in_force(disk);
  Build();
  auto picture = TwoColours(2, 2);
  for (int i = 0; i < ImageCache::MaxFiles; ++i) ImageCache::Save(Url(i), picture.get());
  // The literal pins the bound, so a change of MaxFiles is noticed here.
  ASSERT_EQ(FileCount(), 500u);
  // Give every file its own last use, oldest #137, then #0, #1, ...
  for (int i = 0; i < ImageCache::MaxFiles; ++i) Age(FileOf(Url(i)), 10000 - i);
  // The loop above made #0 10000 s old and #499 9501 s old, so 20000 s puts this file first in
  // line. Taking one from the middle shows that age decides, not the order of saving.
  Age(FileOf(Url(137)), 20000);

  // This save brings the count to 501, so exactly one file has to go.
  ImageCache::Save(Url(500), picture.get());
  EXPECT_EQ(FileCount(), 500u);
  EXPECT_FALSE(fs::exists(FileOf(Url(137))));
  for (int i : {0, 1, 136, 138, 499, 500}) EXPECT_TRUE(fs::exists(FileOf(Url(i)))) << i;

  // #0 is now the least recently used; loading it makes #1 the one to go.
  ASSERT_TRUE(ImageCache::TryLoad(Url(0)));
  // The load gave #0 a fresh time, which leaves #1, at 9999 s, as the oldest file.
  ImageCache::Save(Url(501), picture.get());
  EXPECT_EQ(FileCount(), 500u);
  EXPECT_TRUE(fs::exists(FileOf(Url(0))));
  EXPECT_FALSE(fs::exists(FileOf(Url(1))));
  EXPECT_TRUE(fs::exists(FileOf(Url(2))));
}

TEST_F(ImageCacheTest, TheByteBoundEvictsOldestFirstUntilItHolds) {
  Build();
  fs::create_directories(Dir());
  // Large files (sparse, so the disk is spared): 20 + 20 + 15 MiB.
  const std::pair<const char*, int> big[] = {{"aaaa", 3000}, {"bbbb", 2000}, {"cccc", 1000}};
  // Shifting by 20 turns MiB into bytes. Together they make 55 MiB, and without the oldest 35 MiB
  // remain, which is within the bound.
  const uintmax_t sizes[] = {20u << 20, 20u << 20, 15u << 20};
  for (size_t i = 0; i < 3; ++i) {
    fs::path file = Dir() / big[i].first;
    WriteFile(file, "");
    fs::resize_file(file, sizes[i]);
    // Set after the resize, because changing the size also updates the modification time.
    Age(file, big[i].second);
  }
  // The large files were placed behind the cache's back, and this save is what makes it check the
  // bound. Their names are not hashes, yet they count towards the total.
  ImageCache::Save("https://cdn.example/small.png", TwoColours(4, 4).get());
  // 55 MiB and a bit: only the oldest has to go.
  EXPECT_FALSE(fs::exists(Dir() / "aaaa"));
  EXPECT_TRUE(fs::exists(Dir() / "bbbb"));
  EXPECT_TRUE(fs::exists(Dir() / "cccc"));
  EXPECT_TRUE(fs::exists(FileOf("https://cdn.example/small.png")));
}

// ---- the avatar picker -------------------------------------------------

class AvatarPickerTest : public PicturesTest {};

TEST_F(AvatarPickerTest, TheActivityAnswersWithThePicture) {
  struct Case {
    const char* name;
    host::PickImageProfile pick;
    std::string expected;
  };
  host::PickImageProfile picked;
  picked.result = host::PickImageProfile::Result::Base64;
  picked.base64 = "aGVsbG8=";
  host::PickImageProfile backed_out;
  backed_out.result = host::PickImageProfile::Result::Nothing;
  // The base64 text is handed on unchanged, and backing out answers with an empty string, so the
  // callback runs in both cases.
  const Case cases[] = {{"picked", picked, "aGVsbG8="}, {"backed out", backed_out, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::DeviceProfile profile;
    profile.pick_image = c.pick;
    Build(profile);
    std::vector<std::string> answers;
    AvatarPicker::Pick([&](std::string s) { answers.push_back(std::move(s)); });
    // The answer comes only once the clock moves, so callers cannot expect it when Pick returns.
    EXPECT_TRUE(answers.empty());
    Advance(1);
    EXPECT_EQ(answers, std::vector<std::string>{c.expected});
    // The stored callback is cleared after use, so a late answer has nothing left to call.
    EXPECT_FALSE(callback_->PickImageCallback);
    EXPECT_TRUE(problems_.empty());
    // Removes this case's scene before the next one builds its own.
    engine::GameObject::Destroy(scene_.get());
    engine_->Step();
  }
}

TEST_F(AvatarPickerTest, ASecondPickReplacesTheFirst) {
  host::DeviceProfile profile;
  profile.pick_image.result = host::PickImageProfile::Result::Base64;
  profile.pick_image.base64 = "c2Vjb25k";
  Build(profile);
  std::vector<std::string> first, second;
  AvatarPicker::Pick([&](std::string s) { first.push_back(std::move(s)); });
  AvatarPicker::Pick([&](std::string s) { second.push_back(std::move(s)); });
  Advance(2);  // both activity answers have arrived
  EXPECT_TRUE(first.empty());
  // There is one place for a callback, and the second pick overwrites it. The first answer to
  // arrive therefore goes to the second caller, and the next one finds the place empty, which
  // leaves exactly one entry.
  EXPECT_EQ(second, std::vector<std::string>{"c2Vjb25k"});
}

TEST_F(AvatarPickerTest, APickThatCannotStartAnswersEmptyAndLogs) {
  struct Case {
    const char* name;
    host::DeviceProfile profile;
    // An empty detail is found in any text, so for that case only the start of the message is
    // really checked.
    std::string detail;  // in the logged error
  };
  host::DeviceProfile linux_pc;
  linux_pc.platform = "Linux";
  host::DeviceProfile raising;
  raising.raises["__pickImage"] = "no gallery app";
  const Case cases[] = {{"off Android", linux_pc, ""},
                        {"the activity raises", raising, "no gallery app"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is shared by the cases, and the count below expects one new entry.
    problems_.clear();
    Build(c.profile);
    std::vector<std::string> answers;
    AvatarPicker::Pick([&](std::string s) { answers.push_back(std::move(s)); });
    // When the pick cannot start, the answer is given inside the call, without waiting for the
    // clock.
    EXPECT_EQ(answers, std::vector<std::string>{""});
    EXPECT_FALSE(callback_->PickImageCallback);
    ASSERT_EQ(problems_.size(), 1u);
    // rfind with position 0 matches only at the start of the text, so this tests for a prefix.
    EXPECT_EQ(problems_[0].rfind("AvatarPicker: 拉起相册失败 ", 0), 0u) << problems_[0];
    EXPECT_NE(problems_[0].find(c.detail), std::string::npos) << problems_[0];
    // Time passes to show that no second answer follows the immediate one.
    Advance(1);
    EXPECT_EQ(answers.size(), 1u);
    engine::GameObject::Destroy(scene_.get());
    engine_->Step();
  }
}

TEST_F(AvatarPickerTest, WithoutSDKCallBackItAnswersEmpty) {
  // Only the activity is installed and Build is not called, so there is no SDKCallBack to receive
  // a result.
  InstallActivity();
  std::vector<std::string> answers;
  AvatarPicker::Pick([&](std::string s) { answers.push_back(std::move(s)); });
  EXPECT_EQ(answers, std::vector<std::string>{""});
  EXPECT_EQ(problems_, std::vector<std::string>{"AvatarPicker: SDKCallBack 未就绪"});
  AvatarPicker::Pick(nullptr);  // an absent callback is simply not called
}

}  // namespace

}  // namespace roomshell
