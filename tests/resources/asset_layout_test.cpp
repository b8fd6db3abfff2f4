/*
 * Follows a module's source folder through release packing and back out through the client's
 * resource manager. Subfolders of "assets" turn into bundles, other resources are packed as loose
 * entries, and a configuration entry maps logical paths to bundled assets. The first test loads
 * assets by those paths, the second checks that mistakes in the folder stop the packing, and the
 * last builds a single bundle with the command-line entry point and opens the result directly.
 */
#include "tools/release/asset_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/audio_clip.h"
#include "resources/resources_manager.h"
#include "tests/resources/media_fixture.h"
#include "tests/resources/store_fixture.h"

namespace store_test {
namespace {

namespace fs = std::filesystem;
using engine::AssetType;
using RM = nimbra::host::ResourcesManager;

// Callers pass paths in folders that nothing here has created, so this also relies on the parent
// folders being made along the way.
void Write(const fs::path& file, const common::Bytes& bytes) {
  common::AtomicReplace(file, common::AsText(bytes));
}

class AssetLayoutTest : public StoreTest {
 protected:
  fs::path Source() const { return dir_ / "src" / "embed"; }
  // A module source with a Lua file, a loose resource and two bundles.
  void WriteSource() {
    Write(Source() / "lua" / "main.lua", Text("function Main() end"));
    Write(Source() / "notes.txt", Text("plain resource"));
    Write(Source() / "assets" / "ui" / "Hotupdate_fui.bytes", Text("{}"));
    Write(Source() / "assets" / "ui" / "bg.png", Png(4, 4, false));
    Write(Source() / "assets" / "ui" / "Card.prefab", Text(R"({"name":"Card"})"));
    // A dot file, which must end up neither in the bundle nor in the configuration.
    Write(Source() / "assets" / "ui" / ".hidden", Text("skipped"));
    Write(Source() / "assets" / "sound" / "music.wav", Wav({0.5f}, 1, 8000, 16));
    Write(Source() / "assets" / "sound" / "fonts" / "main.ttf", Text("font"));
    // Settings for this one folder, not an asset. It turns preloading off for music.wav and gives
    // the font the logical path "main", without the module prefix the other assets have.
    Write(Source() / "assets" / "sound" / "bundle.json",
          Text(R"({"preload_audio": false, "paths": {"fonts/main.ttf": "main"}})"));
  }
  // "base/embed" comes back as the prefix of the pack entries and of the default logical paths, so
  // the expectations below depend on it.
  release::ModuleDescription Module() const { return {"base/embed", "1.0.0", Source()}; }
};

TEST_F(AssetLayoutTest, ModuleAssetsBecomeBundlesAndAConfiguration) {
  WriteSource();
  std::vector<release::PackEntry> entries =
      release::ModulePackEntries(Module(), release::ReleaseLayout());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Compared in the order returned, so the sequence is part of the check. main.lua has no entry of
  // its own; the Lua code is represented by "lua_pack", which carries no module prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"base/embed/asset_config.bytes",
                                             "base/embed/bundles/sound.bundle",
                                             "base/embed/bundles/ui.bundle",
                                             "base/embed/notes.txt", "lua_pack"}));

  // The module as the client gets it: every asset loads by its logical path.
  ModuleSpec spec;
  spec.path = "base/embed";
  spec.extra = entries;
  // The module is built, configured and put in the cache before Load, and its asset configuration
  // is read before the first lookup by logical path.
  BuiltModule m = BuildModule(spec);
  Configure({m});
  PutCache(m, m.package);
  Load(m);
  RM::ReadAssetConfig("base/embed");

  auto ui = RM::LoadObject<engine::TextAsset>("base/embed/ui/Hotupdate_fui.bytes");
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->text(), "{}");
  auto bg = RM::LoadObject<engine::TextureAsset>("base/embed/ui/bg.png");
  ASSERT_NE(bg, nullptr);
  EXPECT_EQ(bg->width(), 4);
  EXPECT_NE(RM::LoadObject<engine::Prefab>("base/embed/ui/Card.prefab"), nullptr);
  EXPECT_EQ(RM::GetAssetConfig("base/embed/ui/.hidden"), nullptr);
  auto clip = RM::LoadObject<engine::AudioClip>("base/embed/sound/music.wav");
  ASSERT_NE(clip, nullptr);
  // False because of preload_audio in the folder's bundle.json, which shows that the setting
  // reaches the clip at run time.
  EXPECT_FALSE(clip->preloadAudioData());
  EXPECT_NE(RM::LoadObject<engine::Font>("main"), nullptr);
  EXPECT_EQ(RM::GetAssetConfig("base/embed/sound/bundle.json"), nullptr);
}

TEST_F(AssetLayoutTest, FolderMistakesAreReported) {
  struct Case {
    const char* name;
    const char* file;
    common::Bytes bytes;
  };
  const Case cases[] = {
      {"loose file in assets", "assets/loose.bytes", Text("x")},
      {"image that does not decode", "assets/ui/bad.png", Text("not a png")},
      {"bad settings", "assets/ui/bundle.json", Text(R"({"preload_audio": "no"})")},
      {"path for a missing asset", "assets/ui/bundle.json", Text(R"({"paths": {"x": "y"}})")},
      {"logical path twice", "assets/ui/bundle.json",
       Text(R"({"paths": {"a.bytes": "same", "b.bytes": "same"}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from two valid assets, so the exception can only come from the one
    // file added last. In the final case, for example, a.bytes and b.bytes both exist and clash
    // only because each is mapped to "same".
    fs::remove_all(Source());
    Write(Source() / "assets" / "ui" / "a.bytes", Text("a"));
    Write(Source() / "assets" / "ui" / "b.bytes", Text("b"));
    Write(Source() / c.file, c.bytes);
    EXPECT_THROW(release::ModulePackEntries(Module(), release::ReleaseLayout()),
                 common::InvalidDataException);
  }
}

TEST_F(AssetLayoutTest, BundleCommandWritesTheFolderAsOneBundle) {
  WriteSource();
  fs::path out = dir_ / "out" / "ui.bundle";
  // Capturing has to start before the command runs, since its listing of kinds and names goes to
  // standard output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(release::RunBundleCommand(Source() / "assets" / "ui", out), 0);
  std::string listing = testing::internal::GetCapturedStdout();
  EXPECT_NE(listing.find("Texture bg.png"), std::string::npos);
  EXPECT_NE(listing.find("Prefab Card.prefab"), std::string::npos);

  std::string text = common::ReadFile(out);
  auto bundle = engine::AssetBundle::LoadFromMemory(common::Bytes(text.begin(), text.end()));
  ASSERT_NE(bundle, nullptr);
  // Three of the four files in the folder, as .hidden is skipped. Names are relative to the given
  // folder, so there is no "ui/" in front.
  EXPECT_EQ(bundle->entries().size(), 3u);
  EXPECT_TRUE(bundle->LoadAsset("Hotupdate_fui.bytes", AssetType::TextAsset));
}

}  // namespace
}  // namespace store_test
