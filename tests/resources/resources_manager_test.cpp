/*
 * Drives the static ResourcesManager over modules that went through the real store. A recipe
 * becomes a package, LoadModules configures it, serves it on the channel and loads it,
 * ReadAssetConfig then takes in the module's records, and only after that can an asset be loaded
 * by its path. The tests follow the state the manager keeps between calls: records, packs with
 * their load counts, open bundles, resident objects and groups. Since that state is static,
 * several tests call DestroyAll midway to start again from nothing, and those that install loaders
 * or a collector take them out at the end.
 */
#include "resources/resources_manager.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "engine/asset_memory.h"
#include "engine/audio_clip.h"
#include "net/byte_array.h"
#include "resources/asset_config_file.h"
#include "tests/support/media_fixture.h"
#include "tests/support/store_fixture.h"
#include "ui/builtin_resources.h"
#include "ui/font_cache.h"
#include "ui/package.h"
#include "ui/toolkit.h"

namespace roomshell {

namespace store_test {
namespace {

using engine::AssetBundle;
using engine::AssetType;
using nimbra::host::AssetConfig;
using nimbra::host::AssetConfigFile;
using RM = nimbra::host::ResourcesManager;

// `name` is the name inside the bundle, which a record's Name has to match; the path used for
// loading exists only in the configuration. With `flags` at 0 a clip is written without the
// preload flag.
struct BundleAsset {
  std::string name;
  AssetType type;
  common::Bytes data;
  uint8_t flags = 0;
};

common::Bytes Bundle(const std::vector<BundleAsset>& assets) {
  engine::AssetBundleWriter w;
  for (const BundleAsset& a : assets) w.Add(a.name, a.type, a.data, a.flags);
  return w.Finish();
}

// Module "base/embed": bundle "base/embed/ui.bundle" with three text assets
// and a prefab that the configuration does not list, bundle
// "base/embed/sound.bundle" with a lazily loaded clip and a font.
ModuleRecipe EmbedModule() {
  ModuleRecipe recipe;
  recipe.path = "base/embed";
  recipe.resources["base/embed/ui.bundle"] =
      Bundle({{"a.bytes", AssetType::TextAsset, Text("A")},
              {"b.bytes", AssetType::TextAsset, Text("B")},
              {"c.bytes", AssetType::TextAsset, Text("C")},
              {"Card", AssetType::Prefab, Text(R"({"name":"Card"})")}});
  recipe.resources["base/embed/sound.bundle"] =
      Bundle({{"music.wav", AssetType::AudioClip, Wav({0.5f, -0.5f}, 1, 8000, 16)},
              {"main.ttf", AssetType::Font, Text("font")}});
  // Listed and present but unreadable, while gone.bundle below is listed and absent: the two ways
  // a pack can fail to open.
  recipe.resources["base/embed/junk.bundle"] = Text("not a bundle");
  // Each record is Name, Path, PackPath. Card is left out on purpose: the ui pack then counts
  // three assets, so its bundle closes after the third load although it holds a fourth.
  std::vector<AssetConfig> records = {
      {"a.bytes", "ui/a", "base/embed/ui.bundle"},
      {"b.bytes", "ui/b", "base/embed/ui.bundle"},
      {"c.bytes", "ui/c", "base/embed/ui.bundle"},
      {"music.wav", "sound/music", "base/embed/sound.bundle"},
      {"main.ttf", "main", "base/embed/sound.bundle"},
      {"x", "junk/x", "base/embed/junk.bundle"},
      {"y", "gone/y", "base/embed/gone.bundle"},
  };
  recipe.resources["base/embed/asset_config.bytes"] = AssetConfigFile::Write(records);
  return recipe;
}

// Writes the count as given, whether or not it fits the records, which lets a test build broken
// files. A count of 3 before two records makes the reader run off the end, and 0 hides both.
common::Bytes ConfigBytes(const std::vector<AssetConfig>& records, int32_t count) {
  nimbra::client::ByteArray out;
  out.writeInt(count);
  for (const AssetConfig& r : records) {
    out.writeString(r.Name);
    out.writeString(r.Path);
    out.writeString(r.PackPath);
  }
  return out.takeBytes();
}

// Has no bundle, which is enough for tests that only read records, since reading a configuration
// opens no pack.
ModuleRecipe ConfigOnly(const std::string& path, common::Bytes config) {
  ModuleRecipe recipe;
  recipe.path = path;
  recipe.resources[path + "/asset_config.bytes"] = std::move(config);
  return recipe;
}

std::string TextOf(const engine::AssetObject& object) {
  auto text = object.As<engine::TextAsset>();
  return text ? text->text() : "<none>";
}

class ResourcesManagerTest : public StoreTest {
 protected:
  // Registers `recipes` through the store, downloaded from the test's
  // channel, and returns them built.
  std::vector<BuiltModule> LoadModules(const std::vector<ModuleRecipe>& recipes) {
    std::vector<BuiltModule> built;
    for (const ModuleRecipe& s : recipes) built.push_back(BuildModule(s));
    // The whole set is configured at once, before the first load. Below, each package has to be on
    // the channel before Load asks for it.
    Configure(built);
    for (const BuiltModule& m : built) {
      PutChannel(m, m.package);
      Load(m);
    }
    return built;
  }
  void LoadEmbed() {
    LoadModules({EmbedModule()});
    RM::ReadAssetConfig("base/embed");
  }
  // The count belongs to the pack, so every path of one pack gives the same number. The path must
  // be configured, as neither lookup is checked.
  int32_t AlreadyNum(const std::string& path) {
    return RM::GetAssetPack(*RM::GetAssetConfig(path))->AlreadyNum;
  }
  // Tests compare the whole list, so an unexpected warning fails them as well.
  std::vector<std::string> Errors() const { return warnings_; }
};

TEST_F(ResourcesManagerTest, ConfigurationIsReadOncePerBasePath) {
  EXPECT_NO_THROW(RM::ReadAssetConfig("base/embed"));  // not in the store yet: stays unread
  EXPECT_EQ(RM::GetAssetConfig("ui/a"), nullptr);
  LoadEmbed();
  const AssetConfig* a = RM::GetAssetConfig("ui/a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name, "a.bytes");
  EXPECT_EQ(a->PackPath, "base/embed/ui.bundle");
  // Three, not four: the prefab in the bundle has no record.
  EXPECT_EQ(RM::GetAssetPack(*a)->AssetList.size(), 3u);

  RM::ReadAssetConfig("base/embed");  // a second read would log every path as a duplicate
  EXPECT_TRUE(Errors().empty());

  // Drops the records together with the mark that the base was read. The path is therefore unknown
  // until the configuration is read again, and that second read is not skipped.
  RM::DestroyAll();
  EXPECT_EQ(RM::GetAssetConfig("ui/a"), nullptr);
  EXPECT_FALSE(RM::LoadObject("ui/a", AssetType::TextAsset));
  RM::ReadAssetConfig("base/embed");
  EXPECT_EQ(TextOf(RM::LoadObject("ui/a", AssetType::TextAsset)), "A");
}

// Packs are keyed by PackPath, not by the base whose file named them. The list keeps the order of
// reading, so base/one's record comes first.
TEST_F(ResourcesManagerTest, SeveralFilesAddToOnePack) {
  LoadModules({ConfigOnly("base/one", AssetConfigFile::Write({{"a", "p/a", "base/x/pack"}})),
               ConfigOnly("base/two", AssetConfigFile::Write({{"b", "p/b", "base/x/pack"}}))});
  RM::ReadAssetConfig("base/one");
  RM::ReadAssetConfig("base/two");
  const auto& list = RM::GetAssetPack(*RM::GetAssetConfig("p/a"))->AssetList;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Path, "p/a");
  EXPECT_EQ(list[1]->Path, "p/b");
}

// The third record repeats the first one's path. Reading stops there, the two records before it
// stay, and the path keeps the Name "a" instead of taking "a2".
TEST_F(ResourcesManagerTest, DuplicatePathStopsTheReadAndLeavesTheBaseUnread) {
  std::vector<AssetConfig> records = {
      {"a", "dup/a", "base/dup/p"}, {"b", "dup/b", "base/dup/p"}, {"a2", "dup/a", "base/dup/p"}};
  LoadModules({ConfigOnly("base/dup", AssetConfigFile::Write(records))});
  RM::ReadAssetConfig("base/dup");
  EXPECT_EQ(RM::GetAssetConfig("dup/a")->Name, "a");
  EXPECT_NE(RM::GetAssetConfig("dup/b"), nullptr);
  EXPECT_EQ(Errors(), std::vector<std::string>{"dup/a"});

  RM::ReadAssetConfig("base/dup");  // read again in full: stops at its first record
  EXPECT_EQ(Errors(), (std::vector<std::string>{"dup/a", "dup/a"}));
  // Still 2: the second read met the duplicate before it had added anything to the pack.
  EXPECT_EQ(RM::GetAssetPack(*RM::GetAssetConfig("dup/a"))->AssetList.size(), 2u);
}

TEST_F(ResourcesManagerTest, EmptyAndTruncatedConfigurations) {
  std::vector<AssetConfig> two = {{"a", "t/a", "base/t/p"}, {"b", "t/b", "base/t/p"}};
  // Announces three records but holds two, both whole, so the end of the stream comes where the
  // third should start.
  common::Bytes truncated = ConfigBytes(two, 3);
  common::Bytes cut = ConfigBytes(two, 2);
  // The missing byte belongs to the second record's PackPath, so that record is never complete and
  // only the first one gets in.
  cut.resize(cut.size() - 1);
  LoadModules({ConfigOnly("base/zero", ConfigBytes(two, 0)),
               ConfigOnly("base/negative", ConfigBytes({}, -5)),
               ConfigOnly("base/short", truncated), ConfigOnly("base/cut", cut)});

  // The count decides, not the bytes behind it: two records follow the 0 and neither is read. A
  // negative count reads nothing either and does not throw.
  RM::ReadAssetConfig("base/zero");
  RM::ReadAssetConfig("base/negative");
  EXPECT_EQ(RM::GetAssetConfig("t/a"), nullptr);

  EXPECT_THROW(RM::ReadAssetConfig("base/short"), common::EndOfStreamException);
  EXPECT_NE(RM::GetAssetConfig("t/b"), nullptr);  // records before the end stay
  // Unmarked, so it is read again, and now stops at its first record.
  RM::ReadAssetConfig("base/short");
  EXPECT_EQ(Errors(), std::vector<std::string>{"t/a"});

  // Needed because both files start with t/a. With the old record still there, base/cut would stop
  // at a duplicate and never reach its cut end.
  RM::DestroyAll();
  EXPECT_THROW(RM::ReadAssetConfig("base/cut"), common::EndOfStreamException);
  EXPECT_NE(RM::GetAssetConfig("t/a"), nullptr);
  EXPECT_EQ(RM::GetAssetConfig("t/b"), nullptr);
}

TEST_F(ResourcesManagerTest, ABaseMarkedReadIsNotReadAgain) {
  // base/late has no records at first; once marked read, a later release's
  // records for it are not picked up until DestroyAll.
  LoadModules({ConfigOnly("base/late", ConfigBytes({}, 0))});
  RM::ReadAssetConfig("base/late");
  // The store now has a record for this base, so the null below comes from the read mark and not
  // from missing data. The read after DestroyAll shows that the record was there.
  LoadModules({ConfigOnly("base/late", AssetConfigFile::Write({{"a", "late/a", "base/late/p"}}))});
  RM::ReadAssetConfig("base/late");
  EXPECT_EQ(RM::GetAssetConfig("late/a"), nullptr);
  RM::DestroyAll();
  RM::ReadAssetConfig("base/late");
  EXPECT_NE(RM::GetAssetConfig("late/a"), nullptr);
}

// The pack has three records, so its count goes 1, 2, 3 with the loads of a, b and c, and the
// bundle closes on reaching 3.
TEST_F(ResourcesManagerTest, BundleStaysOpenUntilEveryConfiguredAssetLoaded) {
  LoadEmbed();
  engine::AssetObject a = RM::LoadObject("ui/a", AssetType::TextAsset);
  EXPECT_EQ(TextOf(a), "A");
  EXPECT_TRUE(RM::IsBundleOpen("base/embed/ui.bundle"));
  // Resident: the same object, no second count, no second bundle.
  EXPECT_EQ(RM::LoadObject("ui/a", AssetType::TextAsset), a);
  EXPECT_EQ(AlreadyNum("ui/a"), 1);

  engine::AssetObject b = RM::LoadObject("ui/b", AssetType::TextAsset);
  EXPECT_TRUE(RM::IsBundleOpen("base/embed/ui.bundle"));
  // The open count covers all bundles, so only the difference to this reading is checked.
  int open = AssetBundle::OpenCount();
  engine::AssetObject c = RM::LoadObject("ui/c", AssetType::TextAsset);
  EXPECT_FALSE(RM::IsBundleOpen("base/embed/ui.bundle"));
  EXPECT_EQ(AssetBundle::OpenCount(), open - 1);
  // All three objects are still readable after the bundle they came from has closed.
  EXPECT_EQ(TextOf(a) + TextOf(b) + TextOf(c), "ABC");
}

// A path is in one group at most, the one named by its latest load. That holds for a resident
// asset too: the load returns the same object and still moves it.
TEST_F(ResourcesManagerTest, GroupsFollowTheLatestLoad) {
  LoadEmbed();
  using V = std::vector<std::string>;
  engine::AssetObject a = RM::LoadObjectByGroup("ui/a", AssetType::TextAsset, "hall");
  RM::LoadObjectByGroup("ui/b", AssetType::TextAsset, "hall");
  EXPECT_EQ(RM::GroupMembers("hall"), (V{"ui/a", "ui/b"}));

  EXPECT_EQ(RM::LoadObjectByGroup("ui/a", AssetType::TextAsset, "room"), a);
  EXPECT_EQ(RM::GroupMembers("hall"), V{"ui/b"});
  EXPECT_EQ(RM::GroupMembers("room"), V{"ui/a"});

  RM::LoadObject("ui/a", AssetType::TextAsset);  // no group: out of every group
  EXPECT_EQ(RM::GroupMembers("room"), V{});
  RM::LoadObjectByGroup("ui/a", AssetType::TextAsset, "");  // empty is no group either
  EXPECT_EQ(RM::GroupMembers(""), V{});
}

// Two of three assets are loaded, so the bundle is still open when ui/b is unloaded. Closing it
// takes along every object loaded from it, including ui/a, which nobody asked to unload and which
// also leaves its group.
TEST_F(ResourcesManagerTest, UnLoadTakesTheWholeBundleAndResetsItsCount) {
  LoadEmbed();
  auto a = RM::LoadObjectByGroup<engine::TextAsset>("ui/a", "hall");
  auto b = RM::LoadObject<engine::TextAsset>("ui/b");
  EXPECT_EQ(AlreadyNum("ui/a"), 2);

  RM::UnLoad("ui/b");
  EXPECT_TRUE(a->IsUnloaded());
  EXPECT_TRUE(b->IsUnloaded());
  EXPECT_FALSE(RM::IsResident("ui/a"));
  EXPECT_FALSE(RM::IsResident("ui/b"));
  EXPECT_TRUE(RM::GroupMembers("hall").empty());
  EXPECT_EQ(AlreadyNum("ui/a"), 0);
  EXPECT_FALSE(RM::IsBundleOpen("base/embed/ui.bundle"));
  RM::UnLoad("ui/b");  // not resident: nothing

  // Loading again opens the bundle again from the store.
  auto again = RM::LoadObject<engine::TextAsset>("ui/a");
  EXPECT_EQ(again->text(), "A");
  // The old handle is still held, so its address cannot have been reused and a different pointer
  // means a new object.
  EXPECT_NE(again, a);
  EXPECT_TRUE(RM::IsBundleOpen("base/embed/ui.bundle"));
}

// Goes asset by asset, unlike UnLoad: ui/c comes from the same bundle but is in another group, and
// it survives. The bundle itself is closed all the same.
TEST_F(ResourcesManagerTest, UnLoadGroupUnloadsEachMemberOnce) {
  LoadEmbed();
  auto a = RM::LoadObjectByGroup<engine::TextAsset>("ui/a", "hall");
  auto c = RM::LoadObjectByGroup<engine::TextAsset>("ui/c", "other");
  RM::UnLoadGroup("hall");
  EXPECT_TRUE(a->IsUnloaded());
  EXPECT_FALSE(c->IsUnloaded());
  EXPECT_FALSE(RM::IsResident("ui/a"));
  EXPECT_FALSE(RM::IsBundleOpen("base/embed/ui.bundle"));
  EXPECT_EQ(AlreadyNum("ui/a"), 2);  // only UnLoad and DestroyAll reset it

  // No group, an empty name and an unknown name all do nothing.
  RM::UnLoadGroup(std::nullopt);
  RM::UnLoadGroup("");
  RM::UnLoadGroup("nobody");

  // The count already reached the pack's size once more: every further load
  // closes the bundle again right away.
  auto a2 = RM::LoadObjectByGroup<engine::TextAsset>("ui/a", "hall");
  EXPECT_EQ(a2->text(), "A");
  // The 2 left over from before plus this load make 3, the size of the pack, so the bundle opened
  // for this load is closed again at once.
  EXPECT_FALSE(RM::IsBundleOpen("base/embed/ui.bundle"));
  EXPECT_EQ(RM::GroupMembers("hall"), std::vector<std::string>{"ui/a"});
  RM::UnLoadGroup("hall");
  EXPECT_TRUE(a2->IsUnloaded());
  EXPECT_TRUE(RM::GroupMembers("hall").empty());
}

TEST_F(ResourcesManagerTest, TypedLoads) {
  LoadEmbed();
  EXPECT_EQ(RM::LoadObject<engine::TextAsset>("unknown/path"), nullptr);
  ASSERT_NE(RM::LoadObject<engine::TextAsset>("ui/a"), nullptr);
  // ui/a is already resident as a text asset. The resident object is what gets cast, so asking for
  // another type throws instead of looking in the bundle for a font.
  EXPECT_THROW(RM::LoadObject<engine::Font>("ui/a"), common::InvalidCastException);

  // The bundle has no font named "b.bytes": none, and resident as none.
  EXPECT_EQ(RM::LoadObject<engine::Font>("ui/b"), nullptr);
  EXPECT_TRUE(RM::IsResident("ui/b"));
  // A load that finds nothing still counts: ui/a made it 1 and ui/b makes it 2. The failed cast on
  // ui/a added nothing, as the asset was resident.
  EXPECT_EQ(AlreadyNum("ui/b"), 2);
  EXPECT_EQ(RM::LoadObject<engine::TextAsset>("ui/b"), nullptr);  // not looked up again
  RM::UnLoad("ui/b");  // an asset with no object unloads without asking the engine
  EXPECT_FALSE(RM::IsResident("ui/b"));
}

// Unreadable and absent bundles give the same message, built from the pack path. The failed load
// leaves no trace: the asset is not resident and the pack's count stays 0.
TEST_F(ResourcesManagerTest, MissingOrBadBundleBytes) {
  LoadEmbed();
  for (const char* path : {"junk/x", "gone/y"}) {
    try {
      RM::LoadObject(path, AssetType::TextAsset);
      // Reached only if the load came back without throwing.
      ADD_FAILURE() << path;
    } catch (const common::Exception& e) {
      std::string pack = RM::GetAssetConfig(path)->PackPath;
      EXPECT_EQ(std::string(e.what()), pack + " Not Find! ");
      EXPECT_FALSE(RM::IsResident(path));
      EXPECT_EQ(AlreadyNum(path), 0);
    }
  }
  LoadModules({ConfigOnly("base/unsafe", AssetConfigFile::Write({{"a", "u/a", "base//a"}}))});
  RM::ReadAssetConfig("base/unsafe");
  // The double slash makes this a bad path rather than a missing pack, so the type of the
  // exception differs from the "Not Find" case above.
  EXPECT_THROW(RM::LoadObject("u/a", AssetType::TextAsset), common::InvalidDataException);
}

// The clip was written without the preload flag, and still says so after loading. Its samples are
// there because the manager's load fetched them.
TEST_F(ResourcesManagerTest, ClipsWithoutPreloadGetTheirDataAtLoad) {
  LoadEmbed();
  auto clip = RM::LoadObjectByGroup<engine::AudioClip>("sound/music", "music");
  ASSERT_NE(clip, nullptr);
  EXPECT_FALSE(clip->preloadAudioData());
  EXPECT_EQ(clip->loadState(), engine::AudioDataLoadState::Loaded);
  // The file holds 16-bit samples, whose step is about 0.00003, so 0.5 may come back slightly off
  // but well within the tolerance.
  EXPECT_NEAR(clip->data()[0], 0.5f, 1e-4);
  RM::UnLoadGroup("music");
  EXPECT_TRUE(clip->IsUnloaded());
}

// One of three ui assets is loaded, so exactly one bundle is open and the count drops by one. The
// last load finds nothing because the records are gone too.
TEST_F(ResourcesManagerTest, DestroyAllDropsEverything) {
  LoadEmbed();
  auto a = RM::LoadObjectByGroup<engine::TextAsset>("ui/a", "hall");
  int open = AssetBundle::OpenCount();
  RM::DestroyAll();
  EXPECT_TRUE(a->IsUnloaded());
  EXPECT_EQ(AssetBundle::OpenCount(), open - 1);
  EXPECT_FALSE(RM::IsResident("ui/a"));
  EXPECT_TRUE(RM::GroupMembers("hall").empty());
  EXPECT_EQ(RM::LoadObject<engine::TextAsset>("ui/a"), nullptr);
}

// A room's sounds and pictures, loaded into its group.
ModuleRecipe RoomModule() {
  ModuleRecipe recipe;
  recipe.path = "base/room";
  // One clip has the preload flag and the other does not, so the memory test covers samples that
  // arrive either way.
  recipe.resources["base/room/room.bundle"] =
      Bundle({{"deal.wav", AssetType::AudioClip, Wav(std::vector<float>(8000, 0.25f), 1, 8000, 16)},
              {"table.png", AssetType::Texture, Png(64, 32, true)},
              {"chips.wav", AssetType::AudioClip, Wav(std::vector<float>(4000, 0.5f), 1, 8000, 16),
               AssetBundle::kFlagPreloadAudioData}});
  recipe.resources["base/room/asset_config.bytes"] = AssetConfigFile::Write({
      {"deal.wav", "room/deal", "base/room/room.bundle"},
      {"table.png", "room/table", "base/room/room.bundle"},
      {"chips.wav", "room/chips", "base/room/room.bundle"},
  });
  return recipe;
}

TEST_F(ResourcesManagerTest, AnUnloadedGroupsAudioAndTexturesGiveTheirMemoryBack) {
  LoadModules({RoomModule()});
  RM::ReadAssetConfig("base/room");
  // Clears leftovers first. If they went away between the two readings, the difference would come
  // out too small.
  engine::AssetMemory::UnloadUnusedAssets();
  const size_t before = engine::AssetMemory::LiveBytes();
  auto deal = RM::LoadObjectByGroup<engine::AudioClip>("room/deal", "room");
  auto table = RM::LoadObjectByGroup<engine::TextureAsset>("room/table", "room");
  auto chips = RM::LoadObjectByGroup<engine::AudioClip>("room/chips", "room");
  ASSERT_TRUE(deal && table && chips);
  // 12000 samples as floats are 48000 bytes, although the files store 16 bits each. The texture
  // adds 64 * 32 * 4 = 8192, so 56192 bytes are expected in all.
  const size_t samples = (8000 + 4000) * sizeof(float);
  const size_t pixels = 64 * 32 * 4;
  EXPECT_EQ(engine::AssetMemory::LiveBytes() - before, samples + pixels);

  // The script still holds its handles, but the data is gone.
  RM::UnLoadGroup("room");
  EXPECT_EQ(engine::AssetMemory::LiveBytes(), before);
  EXPECT_TRUE(deal->IsUnloaded() && table->IsUnloaded() && chips->IsUnloaded());
}

TEST_F(ResourcesManagerTest, DestroyAllLetsAssetsOnlyGarbageHeldGo) {
  LoadModules({RoomModule()});
  RM::ReadAssetConfig("base/room");
  engine::AssetMemory::UnloadUnusedAssets();
  // Counts objects, not bytes. An unloaded asset goes on counting for as long as someone holds a
  // handle to it.
  const size_t objects = engine::AssetMemory::LiveCount();
  // A garbage-collected holder (a script's value nobody reaches any more)
  // still has the clip; the collector lets it go.
  auto garbage = std::make_shared<std::vector<engine::AssetObject>>();
  garbage->push_back(RM::LoadObject("room/deal", AssetType::AudioClip));
  // The lambda shares the vector with the test, which can therefore see that DestroyAll ran the
  // collector.
  const int collector = engine::AssetMemory::AddCollector([garbage] { garbage->clear(); });
  // A UI element's picture stays until the element goes.
  auto shown = RM::LoadObject<engine::TextureAsset>("room/table");
  // The two are the clip in `garbage` and the texture in `shown`.
  EXPECT_EQ(engine::AssetMemory::LiveCount(), objects + 2);

  RM::DestroyAll();
  EXPECT_TRUE(garbage->empty());
  // The clip went when the collector cleared its last holder. The texture is unloaded but `shown`
  // still holds it, which leaves one.
  EXPECT_EQ(engine::AssetMemory::LiveCount(), objects + 1);
  EXPECT_TRUE(shown->IsUnloaded());
  // Collectors are registered globally, so this one is removed before it can run in another test.
  engine::AssetMemory::RemoveCollector(collector);
  shown.reset();
  EXPECT_EQ(engine::AssetMemory::LiveCount(), objects);
}

// The paths are built with the platform word from the start, so a later change of OS_Dir does not
// reach them: with "iOS" set they still end in Android.
TEST_F(ResourcesManagerTest, LocalPathsKeepThePlatformWordTheClassStartedWith) {
  const std::string before = RM::OS_Dir;
  RM::OS_Dir = "iOS";
  const std::string res = RM::RES_PATH();
  const std::string pack = RM::PACK_PATH();
  // Put back before the checks, as the field is static and other tests read it too.
  RM::OS_Dir = before;
  EXPECT_TRUE(res.ends_with("/Android/")) << res;
  EXPECT_EQ(pack, res + "Pack/");
  EXPECT_EQ(RM::RES_PATH(), res);
}

// The package is added by its bare name, and the toolkit asks for that name plus "_fui.bytes". The
// record's Path has to be this full form for the manager to find it.
TEST_F(ResourcesManagerTest, UiToolkitAsksTheManagerFirst) {
  ModuleRecipe recipe;
  recipe.path = "base/embed";
  recipe.resources["base/embed/ui.bundle"] =
      Bundle({{"Hotupdate_fui.bytes", AssetType::TextAsset,
               Text(R"({"name":"Hotupdate","components":[{"name":"Version"}]})")},
              {"main.ttf", AssetType::Font, Text("font")}});
  recipe.resources["base/embed/asset_config.bytes"] = AssetConfigFile::Write(
      {{"Hotupdate_fui.bytes", "base/embed/ui/Hotupdate_fui.bytes", "base/embed/ui.bundle"},
       {"main.ttf", "main", "base/embed/ui.bundle"}});
  LoadModules({recipe});
  RM::ReadAssetConfig("base/embed");
  RM::InstallUiLoaders();

  ui::Package* package = ui::Package::AddPackage("base/embed/ui/Hotupdate");
  ASSERT_NE(package, nullptr);
  EXPECT_TRUE(package->HasComponent("Version"));
  EXPECT_TRUE(RM::IsResident("base/embed/ui/Hotupdate_fui.bytes"));
  // The unload hook passes the removal on to the manager, which is why the asset is no longer
  // resident.
  ui::Package::RemovePackage("base/embed/ui/Hotupdate");
  EXPECT_FALSE(RM::IsResident("base/embed/ui/Hotupdate_fui.bytes"));

  // A font is looked up by its plain name, which serves as the record's Path; an unknown name
  // gives null.
  std::shared_ptr<const ui::Font> font = ui::FontCache::GetFont("main");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(std::string(font->data.begin(), font->data.end()), "font");
  EXPECT_EQ(ui::FontCache::GetFont("nope"), nullptr);

  // Loaders, hook and font cache are static. A cached "main" left here would also answer the next
  // test, which expects that font to be missing.
  ui::FontCache::Clear();
  ui::Package::SetResourceLoader(nullptr);
  ui::Package::SetUnloadHook(nullptr);
  ui::FontCache::SetFontLoader(nullptr);
}

TEST_F(ResourcesManagerTest, BrokenUiFilesOfAReleaseFallBackToTheBuiltInCopies) {
  // The release's configuration names a bundle it does not carry for one
  // package, a prefab for another (which loads as none) and a text asset
  // for the font.
  ModuleRecipe recipe;
  recipe.path = "base/embed";
  // Both assets have the right name and the wrong type. The prefab's text names no components, so
  // finding "Main" later proves that the built-in copy was used.
  recipe.resources["base/embed/ui.bundle"] =
      Bundle({{"Other_fui.bytes", AssetType::Prefab, Text(R"({"name":"Other"})")},
              {"main.ttf", AssetType::TextAsset, Text("not a font")}});
  recipe.resources["base/embed/asset_config.bytes"] = AssetConfigFile::Write(
      {{"x", "base/embed/ui/Gone_fui.bytes", "base/embed/missing.bundle"},
       {"Other_fui.bytes", "base/embed/ui/Other_fui.bytes", "base/embed/ui.bundle"},
       {"main.ttf", "main", "base/embed/ui.bundle"}});
  LoadModules({recipe});
  RM::ReadAssetConfig("base/embed");
  RM::InstallUiLoaders();
  // The copies are registered under the very paths the loader is asked for, so the fallback needs
  // no mapping.
  ui::BuiltinResources::Register("base/embed/ui/Gone_fui.bytes",
                                 R"({"name":"Gone","components":[{"name":"Main"}]})");
  ui::BuiltinResources::Register("base/embed/ui/Other_fui.bytes",
                                 R"({"name":"Other","components":[{"name":"Main"}]})");

  for (const char* path : {"base/embed/ui/Gone", "base/embed/ui/Other"}) {
    SCOPED_TRACE(path);
    ui::Package* package = nullptr;
    EXPECT_NO_THROW(package = ui::Package::AddPackage(path));
    ASSERT_NE(package, nullptr);
    EXPECT_TRUE(package->HasComponent("Main"));
  }
  // Resident as a text asset already: the typed load for the font fails.
  EXPECT_TRUE(RM::LoadObject("main", AssetType::TextAsset));
  // The failed cast must not escape through the font cache: it ends as a null font and a warning.
  EXPECT_EQ(ui::FontCache::GetFont("main"), nullptr);
  std::vector<std::string> warned;
  // Keeps the manager's own warnings and cuts each at the first colon, so the reason that follows
  // is not pinned down. There are two and not three, because a package that loads as none falls
  // back without a warning.
  for (const std::string& w : warnings_)
    if (w.starts_with("[ResourcesManager] ")) warned.push_back(w.substr(0, w.find(':')));
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "[ResourcesManager] UI package base/embed/ui/Gone_fui.bytes not loaded",
                        "[ResourcesManager] font main not loaded"}));

  ui::Toolkit::Reset();
}

}  // namespace
}  // namespace store_test

}  // namespace roomshell
