// The store caching a module on a disk that is full: a file size limit in
// this process (SIGXFSZ ignored, so a write past it fails with EFBIG as it
// does on a full disk) while EnsureModule stores the package. A download
// ends with the start-up's cannot-save message and nothing of the module
// registered; the client's own copy runs from the install folder. Either
// way nothing of the package is left in the cache.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>

#include "resources/secure_asset_store.h"
#include "tests/crashsafety/file_size_limit.h"
#include "tests/support/store_fixture.h"

namespace roomshell {

namespace crashsafety_test {
namespace {

namespace fs = std::filesystem;
using Store = SecureAssetStore;

constexpr rlim_t kLimit = 64 << 10;

// A module whose package cannot fit under kLimit: random bytes do not
// compress.
store_test::ModuleRecipe BigModule() {
  std::mt19937 rng(7);
  common::Bytes noise(4 * kLimit);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  store_test::ModuleRecipe recipe;
  recipe.path = "base/embed";
  recipe.resources["base/embed/noise.bin"] = noise;
  recipe.resources["base/embed/readme.txt"] = store_test::Text("embed");
  recipe.lua["embed.lua"] = store_test::Text("return 1");
  return recipe;
}

std::string AsString(const std::optional<common::Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

class StoreFullDiskTest : public store_test::StoreTest {
 protected:
  // Files in the cache directory, temporaries included.
  std::vector<std::string> CacheListing() const {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::exists(Store::CacheRoot(), ec)) return names;
    for (const auto& e : fs::directory_iterator(Store::CacheRoot()))
      names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(StoreFullDiskTest, ADownloadIsNotRegisteredAndTheOwnCopyRunsInPlace) {
  struct Case {
    const char* name;
    bool from_channel;  // else from the client's own copy
  };
  const Case cases[] = {
      {"the client's own copy", false},
      {"the channel", true},
  };
  const store_test::BuiltModule m = store_test::BuildModule(BigModule());
  ASSERT_GT(m.package.size(), kLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(dir_ / "data", ignored);
    fs::remove_all(dir_ / "install", ignored);
    if (c.from_channel) {
      PutChannel(m, m.package);
    } else {
      PutShipped(m, m.package);
    }
    Configure({m});
    store_test::EnsureOutcome outcome;
    warnings_.clear();
    {
      FileSizeLimit full(kLimit);
      outcome = Ensure("base/embed");
    }
    EXPECT_EQ(outcome.done_calls, 1);
    EXPECT_EQ(CacheListing(), std::vector<std::string>());
    if (c.from_channel) {
      EXPECT_EQ(outcome.message, std::optional<std::string>(Store::kCannotSave));
      EXPECT_EQ(Store::LocalVersion("base/embed"), std::nullopt);
      EXPECT_EQ(Store::ReadResource("base/embed/readme.txt"), std::nullopt);
      EXPECT_THROW(Store::ReadLua("embed"), LuaFileNotFoundException);
      EXPECT_TRUE(Store::ResidentPackages().empty());
    } else {
      EXPECT_EQ(outcome.message, std::nullopt);
      EXPECT_EQ(Store::LocalVersion("base/embed"), "1.0.0");
      bool warned = false;
      for (const std::string& w : warnings_)
        warned |=
            w.find("cannot store base/embed: ") != std::string::npos &&
            w.find("File too large; running it from the install folder (") != std::string::npos;
      EXPECT_TRUE(warned);
      EXPECT_EQ(AsString(Store::ReadResource("base/embed/readme.txt")), "embed");
    }

    // With room again the same module loads and is kept.
    Configure({m});
    Load(m);
    EXPECT_EQ(Store::LocalVersion("base/embed"), "1.0.0");
    EXPECT_TRUE(fs::exists(CacheFile(m)));
  }
}

}  // namespace
}  // namespace crashsafety_test

}  // namespace roomshell
