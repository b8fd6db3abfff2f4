// The store and a power cut: once EnsureModule has reported a module
// available, the cache file it made survives a crash whole, whichever copy
// it came from, so that the next start finds it without the network. The
// disk is the test file system that forgets everything not synced
// (tests/support/forgetful_file_system.h): dropping the sync of the
// written copy, of the download before its rename, or of the folder after
// either fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/file_system.h"
#include "resources/secure_asset_store.h"
#include "tests/support/forgetful_file_system.h"
#include "tests/support/store_fixture.h"

namespace roomshell {

namespace crashsafety_test {
namespace {

namespace fs = std::filesystem;
using Store = SecureAssetStore;

class StorePowerCutTest : public store_test::StoreTest {};

TEST_F(StorePowerCutTest, AModuleReportedAvailableIsCachedWholeAfterACrash) {
  store_test::ModuleRecipe recipe;
  recipe.path = "base/embed";
  recipe.resources["base/embed/readme.txt"] = store_test::Text("embed");
  recipe.lua["embed.lua"] = store_test::Text("return 1");
  const store_test::BuiltModule m = store_test::BuildModule(recipe);
  const std::string package(m.package.begin(), m.package.end());
  for (const bool from_channel : {true, false}) {
    SCOPED_TRACE(from_channel ? "the channel" : "the client's own copy");
    std::error_code ignored;
    fs::remove_all(dir_ / "data", ignored);
    fs::remove_all(dir_ / "install", ignored);
    if (from_channel) {
      PutChannel(m, m.package);
    } else {
      PutShipped(m, m.package);
    }
    Configure({m});
    {
      test_support::ForgetfulFileSystem disk(dir_ / "data");
      common::ScopedFileSystem in_force(disk);
      Load(m);
      disk.Crash();
    }
    std::vector<std::string> cached;
    for (const auto& e : fs::directory_iterator(Store::CacheRoot()))
      cached.push_back(e.path().filename().string());
    EXPECT_EQ(cached, std::vector<std::string>{CacheFile(m).filename().string()});
    ASSERT_TRUE(fs::exists(CacheFile(m)));
    EXPECT_EQ(common::ReadFile(CacheFile(m)), package);

    // The next start: the cache answers, the network is not asked.
    fs::remove_all(dir_ / "install", ignored);
    const int hits = ChannelHits(m);
    Configure({m});
    Load(m);
    EXPECT_EQ(ChannelHits(m), hits);
  }
}

}  // namespace
}  // namespace crashsafety_test

}  // namespace roomshell
