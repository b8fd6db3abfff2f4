#include "tools/release/release_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/audio_clip.h"
#include "resources/resources_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/media_fixture.h"
#include "tests/support/store_fixture.h"
#include "tools/release/release_builder.h"

namespace roomshell {

namespace store_test {
namespace {

namespace fs = std::filesystem;
using engine::AssetType;
using RM = nimbra::host::ResourcesManager;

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
    Write(Source() / "assets" / "ui" / ".hidden", Text("skipped"));
    Write(Source() / "assets" / "sound" / "music.wav", Wav({0.5f}, 1, 8000, 16));
    Write(Source() / "assets" / "sound" / "fonts" / "main.ttf", Text("font"));
    Write(Source() / "assets" / "sound" / "bundle.json",
          Text(R"({"preload_audio": false, "paths": {"fonts/main.ttf": "main"}})"));
  }
  release::ModuleDescription Module() const { return {"base/embed", "1.0.0", Source()}; }
};

TEST_F(AssetLayoutTest, ModuleAssetsBecomeBundlesAndAConfiguration) {
  WriteSource();
  std::vector<release::PackEntry> entries =
      release::ModulePackEntries(Module(), release::ReleaseLayout());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "base/embed/asset_config.bytes", "base/embed/bundles/sound.bundle",
                       "base/embed/bundles/ui.bundle", "base/embed/notes.txt", "lua_pack"}));

  // The module as the client gets it: every asset loads by its logical path.
  ModuleRecipe recipe;
  recipe.path = "base/embed";
  recipe.extra = entries;
  BuiltModule m = BuildModule(recipe);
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
    fs::remove_all(Source());
    Write(Source() / "assets" / "ui" / "a.bytes", Text("a"));
    Write(Source() / "assets" / "ui" / "b.bytes", Text("b"));
    Write(Source() / c.file, c.bytes);
    EXPECT_THROW(release::ModulePackEntries(Module(), release::ReleaseLayout()),
                 common::InvalidDataException);
  }
}

TEST_F(AssetLayoutTest, ProtoFilesShipAsDescriptorSetsBesideThem) {
  Write(Source() / "proto" / "common.proto",
        Text("syntax = \"proto3\";\npackage game;\nmessage Point { int32 x = 1; }\n"));
  Write(Source() / "proto" / "game.proto",
        Text("syntax = \"proto3\";\npackage game;\nimport \"proto/common.proto\";\n"
             "message Record { Point at = 1; }\n"));
  std::vector<release::PackEntry> entries =
      release::ModulePackEntries(Module(), release::ReleaseLayout());
  std::map<std::string, std::string> packed;
  for (const auto& e : entries) packed[e.name] = common::AsText(e.data);
  EXPECT_FALSE(packed.contains("base/embed/proto/game.proto")) << "the source does not ship";
  ASSERT_TRUE(packed.contains("base/embed/proto/game.pb"));
  ASSERT_TRUE(packed.contains("base/embed/proto/common.pb"));
  // A FileDescriptorSet with the file and its import.
  const std::string& game = packed["base/embed/proto/game.pb"];
  EXPECT_EQ(game[0], '\x0a');
  EXPECT_NE(game.find("proto/game.proto"), std::string::npos);
  EXPECT_NE(game.find("proto/common.proto"), std::string::npos);
  EXPECT_EQ(packed["base/embed/proto/common.pb"].find("proto/game.proto"), std::string::npos);

  struct Case {
    const char* name;
    const char* file;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"syntax error", "proto/bad.proto", "syntax = \"proto3\";\nmessage Bad { int32 = 1; }\n",
       "protoc cannot compile proto/bad.proto: proto/bad.proto:2:21: Expected field name."},
      {"missing import", "proto/lost.proto",
       "syntax = \"proto3\";\nimport \"proto/nowhere.proto\";\n",
       "protoc cannot compile proto/lost.proto: proto/nowhere.proto: File not found."},
      {"a .pb beside its .proto", "proto/game.pb", "stale",
       "base/embed/proto/game.pb is both a file of the module and compiled from "
       "base/embed/proto/game.proto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Source() / c.file, Text(c.text));
    try {
      release::ModulePackEntries(Module(), release::ReleaseLayout());
      ADD_FAILURE() << "built";
    } catch (const common::InvalidDataException& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    fs::remove(Source() / c.file);
  }
}

TEST_F(AssetLayoutTest, BundleCommandWritesTheFolderAsOneBundle) {
  WriteSource();
  fs::path out = dir_ / "out" / "ui.bundle";
  testing::internal::CaptureStdout();
  EXPECT_EQ(release::RunBundleCommand(Source() / "assets" / "ui", out), 0);
  std::string listing = testing::internal::GetCapturedStdout();
  EXPECT_NE(listing.find("Texture bg.png"), std::string::npos);
  EXPECT_NE(listing.find("Prefab Card.prefab"), std::string::npos);

  std::string text = common::ReadFile(out);
  auto bundle = engine::AssetBundle::LoadFromMemory(common::Bytes(text.begin(), text.end()));
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->entries().size(), 3u);
  EXPECT_TRUE(bundle->LoadAsset("Hotupdate_fui.bytes", AssetType::TextAsset));
}

// The release tool as a person runs it: its exit status, its standard
// output and the last line of its standard error.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string last_error;
};

ToolRun Tool(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), ROOMSHELL_RELEASE_TOOL);
  const fs::path err = dir / "tool.stderr";
  ToolRun run;
  {
    e2e::ChildProcess child(std::move(args), err);
    run.out = child.ReadRest();
    run.status = child.Wait();
  }
  std::string text = common::ReadFile(err);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  run.last_error = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return run;
}

TEST_F(AssetLayoutTest, ReleaseToolBuildsModulesWhoseAssetsTheClientLoads) {
  if (std::string(ROOMSHELL_RELEASE_SIGNING_KEY_FILE).empty())
    GTEST_SKIP() << "the build uses an outside key file";
  WriteSource();
  Write(dir_ / "src" / "script" / "lua" / "Main.lua", Text("function Main() end"));
  Write(dir_ / "RELEASE.json", Text(R"({"platform": "Android", "sequence": 4,
    "channel_url": ")" + channel_->url() +
                                    R"(",
    "init": {"Android": {"version": "1.0.0"}},
    "modules": [{"path": "base/base_script", "version": "1.0.0", "source": "src/script"},
                {"path": "base/embed", "version": "1.0.0", "source": "src/embed"}]})"));
  const fs::path out = dir_ / "release";
  ToolRun build =
      Tool(dir_, {"build", (dir_ / "RELEASE.json").string(), "--keys", ROOMSHELL_RELEASE_KEY_FILE,
                  "--signing-key", ROOMSHELL_RELEASE_SIGNING_KEY_FILE, "--out", out.string()});
  ASSERT_EQ(build.status, 0) << build.last_error;

  // Serve what build wrote for the channel and start the client on it.
  const fs::path channel = out / "channel";
  for (const auto& e : fs::recursive_directory_iterator(channel)) {
    if (!e.is_regular_file()) continue;
    std::string bytes = common::ReadFile(e.path());
    channel_->Put(fs::relative(e.path(), channel).generic_string(),
                  common::Bytes(bytes.begin(), bytes.end()));
  }
  SecureAssetStore::Configure(
      SecureAssetStore::Parse(common::ReadFile(channel / "Android" / "bootstrap.signed")));
  for (const char* module : {"base/base_script", "base/embed"}) {
    EnsureOutcome outcome = Ensure(module);
    ASSERT_EQ(outcome.message, std::nullopt) << module << ": " << *outcome.message;
  }
  // A module without assets/ carries no configuration; one with assets/ does.
  EXPECT_EQ(SecureAssetStore::ReadResource("base/base_script/asset_config.bytes"), std::nullopt);
  RM::ReadAssetConfig("base/base_script");
  RM::ReadAssetConfig("base/embed");
  auto card = RM::LoadObject<engine::Prefab>("base/embed/ui/Card.prefab");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->root().At("name").AsString(), "Card");
  auto clip = RM::LoadObject<engine::AudioClip>("base/embed/sound/music.wav");
  ASSERT_NE(clip, nullptr);
  EXPECT_FALSE(clip->preloadAudioData());
  EXPECT_EQ(clip->loadState(), engine::AudioDataLoadState::Loaded);
  EXPECT_NE(RM::LoadObject<engine::Font>("main"), nullptr);
}

TEST_F(AssetLayoutTest, ReleaseToolBundleCommand) {
  WriteSource();
  const fs::path out = dir_ / "out" / "sound.bundle";
  ToolRun ok =
      Tool(dir_, {"bundle", (Source() / "assets" / "sound").string(), "--out", out.string()});
  ASSERT_EQ(ok.status, 0) << ok.last_error;
  EXPECT_NE(ok.out.find("AudioClip music.wav"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("Font fonts/main.ttf"), std::string::npos) << ok.out;
  std::string text = common::ReadFile(out);
  auto bundle = engine::AssetBundle::LoadFromMemory(common::Bytes(text.begin(), text.end()));
  ASSERT_NE(bundle, nullptr);
  EXPECT_TRUE(bundle->LoadAsset("fonts/main.ttf", AssetType::Font));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // the start of the last line on standard error
  };
  Write(Source() / "assets" / "broken" / "bad.png", Text("not a png"));
  const Case cases[] = {
      {"asset that does not decode",
       {"bundle", (Source() / "assets" / "broken").string(), "--out", out.string()},
       "error: data: "},
      {"no such folder",
       {"bundle", (dir_ / "none").string(), "--out", out.string()},
       "error: data: "},
      {"no --out",
       {"bundle", (Source() / "assets" / "sound").string()},
       "error: usage: missing --out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = Tool(dir_, c.args);
    EXPECT_EQ(run.status, run.last_error.starts_with("error: usage: ") ? 2 : 1);
    EXPECT_TRUE(run.last_error.starts_with(c.error)) << run.last_error;
  }
  // A failed run leaves the bundle written before as it was.
  EXPECT_EQ(common::ReadFile(out), text);
}

}  // namespace
}  // namespace store_test

}  // namespace roomshell
