/*
 * Runs the secure asset store end to end through a fixture that can put a built package in three
 * places: the cache folder, the client's install folder and a local HTTPS channel. A typical test
 * builds modules from recipes, configures the store with a manifest listing them, plants good or
 * damaged bytes in one or more places, then runs the ensure task and checks its message, progress,
 * request count and leftover files. The order of sources seen here is cache, then installed copy,
 * then channel. Configuring again clears what is registered but leaves files on disk, which is how
 * several cases can share one test. Other tests cover eviction and rereading, the rules for
 * registering names, handing a decoded package to Commit, cleanup of old packages, and manifest
 * parsing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "resources/package_source.h"
#include "resources/resources_manager.h"
#include "resources/secure_asset_store.h"
#include "secure/hmac_sha256_stream.h"
#include "secure/secure_release_crypto.h"
#include "tests/support/store_fixture.h"
#include "tools/release/release_signer.h"

namespace roomshell {

namespace store_test {
namespace {

namespace fs = std::filesystem;
using Store = SecureAssetStore;

// The resource name starts with the given path, as registration demands, but the two Lua names do
// not depend on it. Two modules from this recipe with different paths would therefore collide on
// "main.lua" and "game/rules.lua" if both were loaded in one configuration.
ModuleRecipe ScriptModule(const std::string& path = "base/base_script") {
  ModuleRecipe recipe;
  recipe.path = path;
  recipe.version = "1.2.3";
  recipe.resources[path + "/config.json"] = Text(R"({"k":1})");
  recipe.lua["main.lua"] = Text("function Main() end");
  recipe.lua["game/rules.lua"] = Text("return {}");
  return recipe;
}

std::string AsString(const std::optional<common::Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

// Checks only the direct entries of the cache root. The extension is the last suffix, so
// "x.enc.part" counts as ".part" while a finished "x.enc" does not. The iterator throws when the
// folder does not exist, so a test calls this once something has created it.
bool HasPartFiles() {
  for (const auto& e : fs::directory_iterator(Store::CacheRoot()))
    if (e.path().extension() == ".part" || e.path().extension() == ".verified") return true;
  return false;
}

class SecureAssetStoreTest : public StoreTest {
 protected:
  // A fresh channel (and engine) for one case of a table, so that nothing
  // served before lingers.
  void FreshChannel(const std::string& name) {
    // The scene and its runner belong to the engine about to be replaced, so they are released
    // before the restart, and new ones are made only once the new engine runs.
    scene_.reset();
    runner_.reset();
    // The name becomes part of the channel's own name, so each case of a table passes a different
    // one.
    RestartChannelEngine("tls-" + name);
    scene_ = engine::GameObject::Create("store-test");
    runner_ = scene_->AddComponent<engine::Component>();
  }
};

TEST_F(SecureAssetStoreTest, CacheRootAndLocalUrl) {
  EXPECT_EQ(Store::CacheRoot(), engine::Paths::persistentDataPath() + "/SecurePack/v1/Android/");
  EXPECT_EQ(Store::LocalUrl("jar:file:///app.apk!/assets/x"), "jar:file:///app.apk!/assets/x");
  EXPECT_EQ(Store::LocalUrl("file:///data/x"), "file:///data/x");
  EXPECT_EQ(Store::LocalUrl("/data/my app/x.enc"), "file:///data/my%20app/x.enc");
  EXPECT_EQ(Store::LocalUrl("rel/x"), "file://" + (fs::current_path() / "rel/x").string());
}

TEST_F(SecureAssetStoreTest, ChannelDownloadRegistersFilesAndKeepsVerifiedCopy) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutChannel(m, m.package);

  EnsureOutcome outcome = Ensure("base/base_script");
  EXPECT_EQ(outcome.done_calls, 1);
  EXPECT_EQ(outcome.message, std::nullopt);
  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_EQ(outcome.progress.back(), 1.0f);
  EXPECT_EQ(ChannelHits(m), 1);

  EXPECT_EQ(AsString(Store::ReadResource("base/base_script/config.json")), R"({"k":1})");
  EXPECT_EQ(AsString(Store::ReadLua("game/rules")), "return {}");
  // The file kept on disk is the encrypted package byte for byte, not its decrypted content, so it
  // can be checked against the manifest's digest again later.
  EXPECT_EQ(common::ReadFile(CacheFile(m)), std::string(m.package.begin(), m.package.end()));
  EXPECT_FALSE(HasPartFiles());
  EXPECT_EQ(Store::LocalVersion("base/base_script"), "1.2.3");
}

// Samples the store from inside the callbacks, because checking after the task has ended could not
// tell whether done was called too early.
TEST_F(SecureAssetStoreTest, DoneComesAfterRegistrationAndTheStoredFile) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutChannel(m, m.package);
  // What each callback could see of the store when it was called.
  struct Seen {
    float fraction;
    bool registered;
    bool stored;
  };
  std::vector<Seen> progress;
  std::optional<Seen> done;
  // Asks the store and the file system at the moment of the call. The fraction is only passed
  // through, and the done callback gives -1 because it has none.
  auto look = [&](float fraction) {
    return Seen{fraction, Store::LocalVersion(m.module.Path).has_value(), fs::exists(CacheFile(m))};
  };
  // The callbacks hold references to the locals above, so these have to outlive the coroutine.
  // That is why two more frames run after done has been seen.
  runner_->StartCoroutine(Store::EnsureModule(
      m.module.Path, [&](float p) { progress.push_back(look(p)); },
      [&](const std::optional<std::string>& message) {
        EXPECT_EQ(message, std::nullopt);
        EXPECT_FALSE(done.has_value()) << "done called twice";
        done = look(-1);
      }));
  ASSERT_TRUE(engine_->RunUntil([&] { return done.has_value(); }, 5'000'000));
  engine_->RunFrames(2);  // the task ends before the locals it reports into
  EXPECT_TRUE(done->registered);
  EXPECT_TRUE(done->stored);
  ASSERT_FALSE(progress.empty());
  float last = 0;
  for (const Seen& p : progress) {
    EXPECT_GE(p.fraction, last);
    EXPECT_LE(p.fraction, 1.0f);
    last = p.fraction;
  }
  // The final 1 comes once the package is registered and stored; the
  // download fractions before it see neither.
  EXPECT_EQ(progress.back().fraction, 1.0f);
  EXPECT_TRUE(progress.back().registered && progress.back().stored);
  // Stops one short of the end, since the last report is the only one allowed to see the module.
  // Writing i + 1 < size() instead of i < size() - 1 also avoids unsigned wraparound on an empty
  // list.
  for (size_t i = 0; i + 1 < progress.size(); ++i)
    EXPECT_FALSE(progress[i].registered || progress[i].stored) << i;
}

TEST_F(SecureAssetStoreTest, CachedCopyComesFirstAndNeedsNoNetwork) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutCache(m, m.package);
  // These bytes could not verify, and a rejected installed copy ends the attempt with an error.
  // Success therefore shows that the cached copy was used without looking at this one.
  PutShipped(m, Text("never read"));

  EnsureOutcome outcome = Ensure("base/base_script");
  EXPECT_EQ(outcome.message, std::nullopt);
  // Loading from the cache reports no progress at all, not even a final 1, unlike the installed
  // copy and the download.
  EXPECT_TRUE(outcome.progress.empty());
  EXPECT_EQ(ChannelHits(m), 0);
  EXPECT_EQ(AsString(Store::ReadLua("main")), "function Main() end");
}

// Both sources hold the same good package, so the message alone cannot tell which was used. The
// request count of 0 and the single progress report of 1 do.
TEST_F(SecureAssetStoreTest, ShippedCopyComesBeforeTheChannelAndIsCached) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutShipped(m, m.package);
  PutChannel(m, m.package);

  EnsureOutcome outcome = Ensure("base/base_script");
  EXPECT_EQ(outcome.message, std::nullopt);
  EXPECT_EQ(outcome.progress, std::vector<float>{1.0f});
  EXPECT_EQ(ChannelHits(m), 0);
  EXPECT_TRUE(fs::exists(CacheFile(m)));
}

TEST_F(SecureAssetStoreTest, RejectedShippedCopyEndsTheAttempt) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  common::Bytes forged = m.package;
  // Byte 40 lies in the ciphertext, which starts at offset 32. The length stays right, so the
  // fault is found by checking the content, not the size.
  forged[40] ^= 1;
  PutShipped(m, forged);
  // A good package waits on the channel, yet it must not be asked for: a rejected installed copy
  // is final, whereas a rejected cache file is deleted and fetched again.
  PutChannel(m, m.package);

  EXPECT_EQ(Ensure("base/base_script").message, Store::kVerifyFailed);
  EXPECT_EQ(ChannelHits(m), 0);
  EXPECT_EQ(Store::LocalVersion("base/base_script"), std::nullopt);
  EXPECT_FALSE(fs::exists(CacheFile(m)));
}

TEST_F(SecureAssetStoreTest, BadCacheFileIsDeletedAndFetchedAgainSilently) {
  BuiltModule m = BuildModule(ScriptModule());
  struct Case {
    const char* name;
    common::Bytes cache;
  };
  // The two damaged copies fail in different ways: one has the wrong length, the other has the
  // right length and the wrong content. Both must lead to deletion and a new download without an
  // error message.
  common::Bytes short_copy(m.package.begin(), m.package.end() - 1);
  common::Bytes flipped = m.package;
  flipped[flipped.size() / 2] ^= 0x10;
  for (const Case& c : {Case{"one byte short", short_copy}, Case{"one flipped byte", flipped}}) {
    SCOPED_TRACE(c.name);
    Configure({m});
    PutCache(m, c.cache);
    PutChannel(m, m.package);
    // Both cases talk to the same channel, so the count is taken just before the load and compared
    // as a difference. An absolute count would include the request of the earlier case.
    int hits = ChannelHits(m);
    EXPECT_EQ(Ensure("base/base_script").message, std::nullopt);
    EXPECT_EQ(ChannelHits(m), hits + 1);
    EXPECT_EQ(common::ReadFile(CacheFile(m)), std::string(m.package.begin(), m.package.end()));
  }
}

// Before any configuration no path is listed, so the first call ends with the same message as a
// path the manifest lacks. Trailing slashes are dropped for loading and for version lookup alike,
// so "base/base_script//" and "base/base_script" are one module.
TEST_F(SecureAssetStoreTest, PathsOutsideTheReleaseAndTrailingSlashes) {
  BuiltModule m = BuildModule(ScriptModule());
  EXPECT_EQ(Ensure("base/base_script").message, Store::kNotInRelease);  // unconfigured
  Configure({m});
  PutChannel(m, m.package);

  EnsureOutcome unlisted = Ensure("extend/unknown");
  // The message is spelled out here, including the space at its end, so a change to the wording
  // shows up as a failure.
  EXPECT_EQ(unlisted.message, "此资源未包含在可信更新中，请重新打开应用。 ");
  EXPECT_TRUE(unlisted.progress.empty());

  EXPECT_EQ(Ensure("base/base_script//").message, std::nullopt);
  EXPECT_EQ(Store::LocalVersion("base/base_script/"), "1.2.3");
  // Already registered: done at once, no progress, no second download.
  EnsureOutcome again = Ensure("base/base_script");
  EXPECT_EQ(again.message, std::nullopt);
  EXPECT_TRUE(again.progress.empty());
  EXPECT_EQ(ChannelHits(m), 1);
}

// Both tasks are started before either has finished, and the second uses a trailing slash, so the
// mark for a module in progress has to use the normalised path. The second task waits, then ends
// successfully with no progress and no request of its own.
TEST_F(SecureAssetStoreTest, TwoTasksForOneModuleDownloadOnce) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutChannel(m, m.package);

  auto first = Start("base/base_script");
  auto second = Start("base/base_script/");
  RunUntilDone({first, second});
  EXPECT_EQ(first->message, std::nullopt);
  EXPECT_EQ(second->message, std::nullopt);
  EXPECT_EQ(second->done_calls, 1);
  EXPECT_TRUE(second->progress.empty());
  EXPECT_EQ(ChannelHits(m), 1);
}

TEST_F(SecureAssetStoreTest, ChannelFailures) {
  BuiltModule m = BuildModule(ScriptModule());
  common::Bytes longer = m.package;
  longer.push_back(0);
  struct Case {
    const char* name;
    // Receives the channel as an argument because FreshChannel replaces it for each case; a
    // reference taken while the table is built would point at the old one.
    std::function<void(HttpsChannel&)> serve;
    const char* message;
  };
  const Case cases[] = {
      {"redirect", [&](HttpsChannel& c) { c.Redirect(m.module.Url, c.url() + "/elsewhere"); },
       Store::kDownloadFailed},
      {"not found", [](HttpsChannel&) {}, Store::kDownloadFailed},
      {"one byte too long", [&](HttpsChannel& c) { c.Put(m.module.Url, longer); },
       Store::kDownloadIncomplete},
      // Without a stop at the package's length this runs into the frame
      // limit (and fills the disk).
      {"endless body", [&](HttpsChannel& c) { c.Endless(m.module.Url); },
       Store::kDownloadIncomplete},
      {"wrong content",
       [&](HttpsChannel& c) {
         // One byte differs but the length is right, so the body passes the length limit and is
         // turned away by verification. That separates this case from the overlong ones, which end
         // as incomplete.
         common::Bytes other = m.package;
         other[20] ^= 1;
         c.Put(m.module.Url, other);
       },
       Store::kVerifyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The restart has to come before the channel is told what to serve, since it discards the old
    // channel along with its answers.
    FreshChannel(c.name);
    c.serve(*channel_);
    Configure({m});

    EXPECT_EQ(Ensure("base/base_script").message, c.message);
    EXPECT_FALSE(HasPartFiles());
    EXPECT_FALSE(fs::exists(CacheFile(m)));
    EXPECT_EQ(Store::LocalVersion("base/base_script"), std::nullopt);
    EXPECT_EQ(Store::ReadResource("base/base_script/config.json"), std::nullopt);
  }
}

// True when one line contains the text anywhere, so callers can look for the telling part of a
// message and ignore the rest.
bool Logged(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// A mobile link drops a 40 MiB download at 15 MiB: the store continues it
// with a range request instead of starting over, so that well under 45 MiB
// cross the link in all, says so in the log, and its progress never goes
// back.
TEST_F(SecureAssetStoreTest, ACutDownloadContinuesWhereItStopped) {
  constexpr uint64_t MiB = 1 << 20;
  ModuleRecipe recipe = ScriptModule();
  // Sized 64 KiB below 40 MiB so the whole package, with its other entries and framing, stays
  // close to 40 MiB. The byte limits below rely on that.
  recipe.resources["base/base_script/big.bin"] = common::Bytes(40 * MiB - 64 * 1024, 0x5a);
  BuiltModule m = BuildModule(recipe);
  ASSERT_GT(m.package.size(), 40 * MiB - 64 * 1024);
  Configure({m});
  PutChannel(m, m.package);
  // Only one answer is cut, so the request that follows can run to the end. 15 MiB is 15 * 1048576
  // = 15728640 bytes, the figure expected in the log line below.
  channel_->CutOnce(m.module.Url, 15 * MiB);

  EnsureOutcome outcome = Ensure("base/base_script");
  EXPECT_EQ(outcome.message, std::nullopt);
  // One request that was cut and one that continued it.
  EXPECT_EQ(ChannelHits(m), 2);
  EXPECT_GE(channel_->BytesSent(), m.package.size());
  // Starting over would send about 15 + 40 = 55 MiB, while continuing sends about 40. The limit of
  // 45 sits between the two and leaves room for bytes that were sent but lost in the cut.
  EXPECT_LT(channel_->BytesSent(), 45 * MiB);
  EXPECT_TRUE(Logged(warnings_, "download of base/base_script broke off at 15728640 of " +
                                    std::to_string(m.package.size()) + " bytes"))
      << testing::PrintToString(warnings_);
  EXPECT_TRUE(Logged(warnings_, "retry 1 of 3 in 1 s"));
  ASSERT_FALSE(outcome.progress.empty());
  for (size_t i = 1; i < outcome.progress.size(); ++i)
    EXPECT_GE(outcome.progress[i], outcome.progress[i - 1]) << "at report " << i;
  EXPECT_EQ(outcome.progress.back(), 1.0f);
  EXPECT_EQ(AsString(Store::ReadResource("base/base_script/config.json")), R"({"k":1})");
  EXPECT_FALSE(HasPartFiles());
}

// Whatever a ".part" file holds and however the server answers, only the
// package's exact bytes register: wrong kept bytes are caught by the digest
// and fetched again whole, a server that ignores ranges starts the file
// over, and neither surfaces an error.
TEST_F(SecureAssetStoreTest, KeptBytesAreVerifiedWithTheRest) {
  BuiltModule m = BuildModule(ScriptModule());
  const uint64_t size = m.package.size();
  const uint64_t half = size / 2;
  struct Case {
    const char* name;
    bool honour_ranges;
    bool kept_bytes_right;
    // For a package of 1000 bytes with 500 kept, right bytes need the other 500. Wrong bytes cost
    // those 500 and then all 1000 again, 1500 in two requests. A server that ignores ranges sends
    // 1000 in one.
    uint64_t sent;  // body bytes over the link
    int hits;
  };
  // The last case plants wrong bytes on purpose: if the full answer were added to the kept file
  // instead of replacing it, verification would fail and a second request would show.
  const Case cases[] = {
      {"right bytes kept", true, true, size - half, 1},
      {"wrong bytes kept", true, false, (size - half) + size, 2},
      {"ranges ignored", false, false, size, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshChannel(c.name);
    warnings_.clear();
    // The previous case ended with a verified cache file under the same name. Left there, it would
    // be loaded at once and no download would take place.
    fs::remove(CacheFile(m));
    Configure({m});
    PutChannel(m, m.package);
    test_support::RangePolicy policy;
    policy.honour_ranges = c.honour_ranges;
    channel_->SetPolicy(m.module.Url, policy);
    std::string kept(m.package.begin(), m.package.begin() + static_cast<ptrdiff_t>(half));
    // The damaged byte sits in the middle of the kept half, so the length of the ".part" file is
    // still plausible and only the digest of the finished file can reveal it.
    if (!c.kept_bytes_right) kept[half / 2] ^= 1;
    // Planting the file under the package's cache name plus ".part" imitates an earlier download
    // that stopped halfway.
    common::AtomicReplace(CacheFile(m).string() + ".part", kept);

    EnsureOutcome outcome = Ensure("base/base_script");
    EXPECT_EQ(outcome.message, std::nullopt);
    EXPECT_EQ(channel_->BytesSent(), c.sent);
    EXPECT_EQ(ChannelHits(m), c.hits);
    // A warning about failed verification belongs to the case with two requests only, so the
    // expected hit count doubles as the flag for it.
    EXPECT_EQ(Logged(warnings_, "did not verify"), c.hits == 2)
        << testing::PrintToString(warnings_);
    EXPECT_EQ(common::ReadFile(CacheFile(m)), std::string(m.package.begin(), m.package.end()));
    EXPECT_FALSE(HasPartFiles());
  }
}

// A link that keeps dropping: three retries with their backoff, then the
// message for a failed download; the bytes stay, and the next attempt (the
// player's retry) continues from them.
TEST_F(SecureAssetStoreTest, RetriesGiveUpAfterThreeAndTheNextAttemptContinues) {
  ModuleRecipe recipe = ScriptModule();
  // The extra 64 KiB keeps the package larger than the 4 * 4096 = 16384 bytes that four cut
  // answers deliver. A smaller package would be finished before the retries ran out.
  recipe.resources["base/base_script/more.bin"] = common::Bytes(64 * 1024, 0x33);
  BuiltModule m = BuildModule(recipe);
  const uint64_t size = m.package.size();
  Configure({m});
  PutChannel(m, m.package);
  test_support::RangePolicy dropping;
  dropping.etag = "\"v1\"";
  // Each answer ends after 4096 body bytes, so every request makes some progress and still fails.
  dropping.cut_after = 4096;
  channel_->SetPolicy(m.module.Url, dropping);

  EnsureOutcome failed = Ensure("base/base_script");
  EXPECT_EQ(failed.message, Store::kDownloadFailed);
  // The first request and its three retries. The waits before the retries double: 1, 2 and 4
  // seconds.
  EXPECT_EQ(ChannelHits(m), 4);
  for (const char* retry : {"retry 1 of 3 in 1 s", "retry 2 of 3 in 2 s", "retry 3 of 3 in 4 s"})
    EXPECT_TRUE(Logged(warnings_, retry)) << retry << testing::PrintToString(warnings_);
  const fs::path part = CacheFile(m).string() + ".part";
  ASSERT_TRUE(fs::exists(part));
  // Four answers of 4096 bytes each were appended, 16384 in all. The file survives the failure,
  // which most failing cases in these tests do not allow.
  EXPECT_EQ(fs::file_size(part), 4 * 4096u);
  EXPECT_EQ(Store::LocalVersion("base/base_script"), std::nullopt);

  // Zero turns the cut off. The same policy object is reused, so the entity tag stays "v1" and the
  // server still appears to offer the same version as the kept bytes.
  dropping.cut_after = 0;
  channel_->SetPolicy(m.module.Url, dropping);
  EnsureOutcome again = Ensure("base/base_script");
  EXPECT_EQ(again.message, std::nullopt);
  // The counter runs over both attempts: 16384 bytes from the first and the remainder from the
  // second add up to exactly one package, so no byte was sent twice.
  EXPECT_EQ(channel_->BytesSent(), size);
  ASSERT_FALSE(again.progress.empty());
  EXPECT_GE(again.progress.front(), 4.0f * 4096 / size);  // the bar starts where it stopped
  EXPECT_FALSE(HasPartFiles());
}

// A package that cannot be cached: a download is forgotten (nothing of the
// module registered), while the verified copy installed with the client
// runs from the install folder, with a warning, and is read again from
// there once evicted.
TEST_F(SecureAssetStoreTest, CacheWriteFailureForgetsADownloadAndRunsTheInstalledCopy) {
  BuiltModule m = BuildModule(ScriptModule());
  // Three small modules, just enough to push the module under test out of memory later, since
  // three packages stay resident at a time.
  std::vector<BuiltModule> others;
  for (const char* name : {"A", "B", "C"}) {
    ModuleRecipe recipe;
    recipe.path = std::string("extend/") + name;
    recipe.resources[recipe.path + "/data"] = Text(name);
    others.push_back(BuildModule(recipe));
  }
  std::vector<BuiltModule> all = others;
  all.push_back(m);
  for (const char* source : {"channel", "shipped copy"}) {
    SCOPED_TRACE(source);
    const bool shipped = std::string(source) == "shipped copy";
    Configure(all);
    // An installed copy is tried before the channel, so one left in place would keep the channel
    // case from ever reaching its download.
    fs::remove(dir_ / "install" / "secure" / m.module.Url);
    if (shipped)
      PutShipped(m, m.package);
    else
      PutChannel(m, m.package);
    // A directory that is not empty where the cache file must go: neither
    // a download moved into place nor a written copy can take its name.
    fs::create_directories(CacheFile(m) / "occupied");
    warnings_.clear();

    EnsureOutcome outcome = Ensure("base/base_script");
    EXPECT_FALSE(HasPartFiles());
    EXPECT_TRUE(fs::is_directory(CacheFile(m)));
    // Both phrases must occur in the same warning: the failed save, and the decision to go on from
    // the install folder.
    bool from_install = false;
    for (const std::string& w : warnings_)
      from_install |= w.find("cannot store base/base_script: ") != std::string::npos &&
                      w.find("running it from the install folder") != std::string::npos;
    EXPECT_EQ(from_install, shipped);
    if (!shipped) {
      EXPECT_EQ(outcome.message, "无法保存更新，请检查可用空间后重试。");
      EXPECT_EQ(Store::ReadResource("base/base_script/config.json"), std::nullopt);
      // The two reads report absence differently: an unknown resource gives an empty optional, an
      // unknown Lua module throws.
      EXPECT_THROW(Store::ReadLua("main"), LuaFileNotFoundException);
      EXPECT_EQ(Store::LocalVersion("base/base_script"), std::nullopt);
      EXPECT_TRUE(Store::ResidentPackages().empty());
    } else {
      EXPECT_EQ(outcome.message, std::nullopt);
      EXPECT_EQ(outcome.progress, std::vector<float>{1.0f});
      EXPECT_EQ(Store::LocalVersion("base/base_script"), "1.2.3");
      // Evicted by three others, it is read again from the installed copy.
      for (const BuiltModule& other : others) {
        PutCache(other, other.package);
        Load(other);
      }
      // The list runs from least to most recently used. The module under test was loaded first, so
      // the third of the others pushed it out, and the read below has to fetch it again.
      EXPECT_EQ(Store::ResidentPackages(),
                (std::vector<std::string>{"extend/A", "extend/B", "extend/C"}));
      EXPECT_EQ(AsString(Store::ReadLua("main")), "function Main() end");
      EXPECT_EQ(Store::ResidentPackages().back(), "base/base_script");
    }
    // Clears the obstacle together with its content. A plain remove would fail on a directory that
    // is not empty.
    fs::remove_all(CacheFile(m));
  }
}

TEST_F(SecureAssetStoreTest, LocalVersionNeedsRegistrationInThisConfiguration) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutCache(m, m.package);
  // A package file lying in the cache is not enough: the version is known only after the module
  // has been verified and registered in the current configuration.
  EXPECT_EQ(Store::LocalVersion("base/base_script"), std::nullopt);
  Load(m);
  EXPECT_EQ(Store::LocalVersion("base/base_script"), "1.2.3");
  EXPECT_EQ(Store::LocalVersion("extend/none"), std::nullopt);

  Configure({m});  // starts over, keeps the cache file
  EXPECT_EQ(Store::LocalVersion("base/base_script"), std::nullopt);
  EXPECT_EQ(Store::ReadResource("base/base_script/config.json"), std::nullopt);
  EXPECT_TRUE(fs::exists(CacheFile(m)));
}

// Loading A, B, C and D in turn leaves B, C and D, since three packages stay in memory. Reading A
// brings it back from its cache file and drops B, the oldest, which gives C, D, A.
TEST_F(SecureAssetStoreTest, LeastRecentlyUsedPackageIsEvictedAndReverifiedOnRead) {
  std::vector<BuiltModule> modules;
  for (const char* name : {"A", "B", "C", "D"}) {
    ModuleRecipe recipe;
    recipe.path = std::string("extend/") + name;
    recipe.resources[recipe.path + "/data"] = Text(name);
    modules.push_back(BuildModule(recipe));
  }
  Configure(modules);
  for (const BuiltModule& m : modules) {
    PutCache(m, m.package);
    Load(m);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(Store::ResidentPackages(), (V{"extend/B", "extend/C", "extend/D"}));

  EXPECT_EQ(AsString(Store::ReadResource("extend/A/data")), "A");
  EXPECT_EQ(Store::ResidentPackages(), (V{"extend/C", "extend/D", "extend/A"}));
  // A read counts as a use: C moves to the end and D is now the oldest.
  EXPECT_EQ(AsString(Store::ReadResource("extend/C/data")), "C");
  EXPECT_EQ(Store::ResidentPackages(), (V{"extend/D", "extend/A", "extend/C"}));
}

// With four modules loaded in order, A is the one evicted, so reading it goes back to the file,
// which each case has changed by then. A file that verified once is not taken on its earlier
// result.
TEST_F(SecureAssetStoreTest, EvictedPackageWhoseCacheFileChangedFailsToRead) {
  std::vector<BuiltModule> modules;
  for (const char* name : {"A", "B", "C", "D"}) {
    ModuleRecipe recipe;
    recipe.path = std::string("extend/") + name;
    recipe.resources[recipe.path + "/data"] = Text(name);
    modules.push_back(BuildModule(recipe));
  }
  // Refers to an element of the vector, so nothing may be added to the vector while this is in
  // use.
  const BuiltModule& a = modules[0];
  common::Bytes flipped = a.package;
  flipped[50] ^= 1;
  common::Bytes shorter(a.package.begin(), a.package.end() - 16);
  struct Case {
    const char* name;
    std::optional<common::Bytes> file;  // none: removed
    // Null stands for the case in which the file is gone: a FileNotFoundException is expected
    // there, and the two changed files must raise InvalidDataException with exactly this text.
    const char* message;
  };
  const Case cases[] = {
      {"length changed", shorter, "Cached encrypted module length changed"},
      {"content changed", flipped, "Encrypted package digest rejected"},
      {"removed", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(modules);
    // Writing each cache file again undoes what the previous case did to A, and loading all four
    // again after Configure recreates the eviction.
    for (const BuiltModule& m : modules) {
      PutCache(m, m.package);
      Load(m);
    }
    if (c.file)
      PutCache(a, *c.file);
    else
      fs::remove(CacheFile(a));
    try {
      Store::ReadResource("extend/A/data");
      // Without this, a read that wrongly succeeded would pass unnoticed, because the checks are
      // all in the catch blocks.
      ADD_FAILURE() << "read succeeded";
    } catch (const common::InvalidDataException& e) {
      EXPECT_STREQ(e.what(), c.message);
    } catch (const common::FileNotFoundException&) {
      EXPECT_EQ(c.message, nullptr);
    }
  }
}

TEST_F(SecureAssetStoreTest, PackageLargerThanTheCacheStaysAloneUntilTheNextOne) {
  ModuleRecipe big;
  big.path = "extend/big";
  // One byte above the limit, so this package can never fit by evicting others. It still has to be
  // loaded and readable.
  big.resources["extend/big/blob"] = common::Bytes(Store::MaxCachedBytes + 1, 7);
  ModuleRecipe small;
  small.path = "extend/small";
  small.resources["extend/small/x"] = Text("x");
  std::vector<BuiltModule> modules = {BuildModule(small), BuildModule(big)};
  Configure(modules);
  for (const BuiltModule& m : modules) PutCache(m, m.package);

  // The small package is loaded first and must give way to the big one. The big one then remains
  // despite its size, because the package in use is never evicted for itself; reading the small
  // one again drops it.
  Load(modules[0]);
  Load(modules[1]);
  EXPECT_EQ(Store::ResidentPackages(), std::vector<std::string>{"extend/big"});
  EXPECT_EQ(Store::ReadResource("extend/big/blob")->size(), size_t(Store::MaxCachedBytes + 1));
  EXPECT_EQ(AsString(Store::ReadResource("extend/small/x")), "x");
  EXPECT_EQ(Store::ResidentPackages(), std::vector<std::string>{"extend/small"});
}

// Loads two valid modules, then offers six that each break one naming or format rule. Each of
// these is correctly built and listed in the manifest, so it is registration that refuses them.
TEST_F(SecureAssetStoreTest, RegistrationRules) {
  BuiltModule first = BuildModule(ScriptModule("base/base_script"));
  ModuleRecipe temp;
  temp.path = "extend/temp";
  temp.resources["extend/temp/a"] = Text("a");
  // An entry outside both the module's path and the Lua table. It is tolerated, so the module
  // loads, but the name cannot be read as a resource.
  temp.extra.push_back({"temp", Text("scratch")});

  ModuleRecipe cross;
  cross.path = "extend/cross";
  cross.resources["extend/crossing/a"] = Text("a");  // a prefix, not the module path
  ModuleRecipe taken;
  taken.path = "extend/taken";
  // The name belongs to another module's path, so it is refused as a cross-module name before the
  // question of a duplicate arises.
  taken.resources["base/base_script/config.json"] = Text("mine");
  ModuleRecipe duplicate_lua;
  duplicate_lua.path = "extend/dup";
  // The first module already owns "game/rules.lua". Lua names are shared by all modules, so the
  // second claim is a duplicate even though the module paths differ.
  duplicate_lua.lua["game/rules.lua"] = Text("return 1");
  ModuleRecipe not_lua;
  not_lua.path = "extend/notlua";
  not_lua.lua["readme.txt"] = Text("hi");
  // A broken nested table is found where registration reaches "lua_pack":
  // a bad resource name before it is reported first.
  ModuleRecipe bad_lua_pack;
  bad_lua_pack.path = "extend/badlua";
  bad_lua_pack.extra.push_back({"lua_pack", Text("\x05")});
  ModuleRecipe cross_before_bad_lua = bad_lua_pack;
  cross_before_bad_lua.path = "extend/crossbad";
  cross_before_bad_lua.resources["extend/a/x"] = Text("x");  // sorts before "lua_pack"

  std::vector<BuiltModule> modules = {first,
                                      BuildModule(temp),
                                      BuildModule(cross),
                                      BuildModule(taken),
                                      BuildModule(duplicate_lua),
                                      BuildModule(not_lua),
                                      BuildModule(bad_lua_pack),
                                      BuildModule(cross_before_bad_lua)};
  Configure(modules);
  for (const BuiltModule& m : modules) PutCache(m, m.package);
  // This one has to be registered before the rejected ones are tried, because the duplicate Lua
  // case exists only against names already taken.
  Load(first);
  Load(modules[1]);
  EXPECT_EQ(AsString(Store::ReadResource("extend/temp/a")), "a");
  EXPECT_EQ(Store::ReadResource("temp"), std::nullopt);

  const std::pair<const char*, const char*> rejected[] = {
      {"extend/cross", "Cross-module resource path"},
      {"extend/taken", "Cross-module resource path"},
      {"extend/dup", "Duplicate authenticated Lua module"},
      {"extend/notlua", "Unexpected Lua entry"},
      {"extend/badlua", "Invalid package range"},
      {"extend/crossbad", "Cross-module resource path"},
  };
  for (const auto& [path, reason] : rejected) {
    SCOPED_TRACE(path);
    warnings_.clear();
    // The cache copy is rejected and deleted; the empty channel then fails.
    EXPECT_EQ(Ensure(path).message, Store::kDownloadFailed);
    bool logged = false;
    for (const std::string& w : warnings_) logged |= w.find(reason) != std::string::npos;
    EXPECT_TRUE(logged) << reason;
    EXPECT_EQ(Store::LocalVersion(path), std::nullopt);
  }
  // Nothing of the rejected modules leaked into the registry.
  EXPECT_EQ(AsString(Store::ReadResource("base/base_script/config.json")), R"({"k":1})");
  EXPECT_EQ(AsString(Store::ReadLua("game/rules")), "return {}");
  EXPECT_EQ(Store::ReadResource("extend/crossing/a"), std::nullopt);
}

TEST_F(SecureAssetStoreTest, PackagesTheClientsKeysDidNotMakeAreRejectedFromEverySource) {
  // The manifest lists each package's true digest, so only the package's
  // own authentication can turn it away.
  struct Case {
    const char* name;
    // Changes a copy of the client's keys made for each case, so the cases do not add up.
    std::function<void(release::ReleaseKeys&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"other authentication key", [](release::ReleaseKeys& k) { k.authentication_key[0] ^= 1; },
       "Package authentication rejected"},
      {"other key id", [](release::ReleaseKeys& k) { k.key_id = "0badc0de"; },
       "Unknown content key"},
  };
  ModuleRecipe recipe = ScriptModule();
  // Only the recipe's resources go into the pack. The Lua files are left out, as neither case gets
  // as far as registration.
  std::vector<release::PackEntry> entries;
  for (const auto& [name, data] : recipe.resources) entries.push_back({name, data});
  const common::Bytes pack = release::WritePack(entries);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release::ReleaseKeys keys = ClientKeys();
    c.change(keys);
    BuiltModule m;
    m.package = release::EncryptPackage(pack, keys);
    m.module.Path = recipe.path;
    m.module.Version = recipe.version;
    // Taken from the finished package, and the file name is derived from it, so size, digest and
    // URL all agree with the bytes and cannot be the cause of the rejection.
    m.module.Sha256 = SecureReleaseCrypto::Hash(m.package);
    m.module.Url = "Android/" + m.module.Sha256 + ".enc";
    m.module.Size = static_cast<int32_t>(m.package.size());

    for (const char* source : {"cache and channel", "shipped copy"}) {
      SCOPED_TRACE(source);
      Configure({m});
      fs::remove(dir_ / "install" / "secure" / m.module.Url);
      if (std::string(source) == "shipped copy") {
        PutShipped(m, m.package);
      } else {
        PutCache(m, m.package);
        PutChannel(m, m.package);
      }
      warnings_.clear();
      EXPECT_EQ(Ensure(recipe.path).message, Store::kVerifyFailed);
      int reasons = 0;
      // Adds 1 for each warning that names the reason, the comparison being made before the
      // addition.
      for (const std::string& w : warnings_) reasons += w.find(c.reason) != std::string::npos;
      // The cache copy and the download are each turned away for the reason.
      EXPECT_EQ(reasons, std::string(source) == "shipped copy" ? 1 : 2);
      EXPECT_FALSE(fs::exists(CacheFile(m)));
      EXPECT_EQ(Store::ReadResource(recipe.path + "/config.json"), std::nullopt);
    }
  }
}

// Commit's last branch: a package whose worker-side plan failed against a
// registry that has changed since is planned again on the main thread, and
// only then stored. A module is never registered without a verified file to
// read it again from: when that saving fails, the module is forgotten again,
// unless it came from the client's installed copy, which it then runs from.
TEST_F(SecureAssetStoreTest, CommitWithAPlanRedoneOnTheMainThread) {
  ModuleRecipe other_recipe;
  other_recipe.path = "extend/other";
  other_recipe.resources["extend/other/x"] = Text("other");
  other_recipe.lua["other.lua"] = Text("return 2");
  const BuiltModule other = BuildModule(other_recipe);
  const BuiltModule m = BuildModule(ScriptModule());
  ModuleRecipe clash_recipe;
  clash_recipe.path = "extend/clash";
  clash_recipe.lua["other.lua"] = Text("return 3");
  const BuiltModule clash = BuildModule(clash_recipe);
  struct Case {
    const char* name;
    const BuiltModule* module;
    // Makes the storing callback throw, as a full disk would.
    bool save_fails;
    bool installed;  // the package came from the client's installed copy
    std::optional<std::string> message;
    bool saved;       // the store saved it (store_here ran and worked)
    bool registered;  // saved, or running from the installed copy
  };
  const Case cases[] = {
      {"saving fails", &m, true, false, Store::kCannotSave, false, false},
      {"saving fails, installed copy", &m, true, true, std::nullopt, false, true},
      {"saving works", &m, false, false, std::nullopt, true, true},
      {"the plan fails again", &clash, false, false, Store::kVerifyFailed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Configuring starts the registry over, so the other module must be loaded again for each
    // case. It supplies the "other.lua" that the clashing module collides with.
    Configure({other, m, clash});
    PutCache(other, other.package);
    Load(other);
    const BuiltModule& target = *c.module;
    // Removes what an earlier case may have saved, so that the file's existence afterwards tells
    // only about this case.
    fs::remove(CacheFile(target));

    // As a worker hands it over: decrypted, its plan made against a registry
    // that is no longer the store's and failed there, nothing stored.
    DecodedPackage decoded;
    decoded.plaintext = package_check::Decode(target.module, target.package);
    // An empty registry of its own, so it is not the one the store holds now and the recorded plan
    // error cannot be relied on. Planning again succeeds for the script module and fails for the
    // clashing one, whose Lua name really is taken.
    decoded.base = std::make_shared<const StoreRegistry>();
    decoded.plan_error = "Duplicate authenticated Lua module";
    uint64_t generation = 0;
    std::vector<float> progress;
    // The generation is given both as a pointer and as a value from the same variable, and nothing
    // changes it, so the two agree throughout.
    StoreAttempt attempt{target.module,
                         Store::Manifest(),
                         CacheFile(target).string(),
                         CacheFile(target).string() + ".part",
                         &generation,
                         generation,
                         [&progress](float p) { progress.push_back(p); },
                         nullptr,
                         {}};
    if (c.installed) {
      PutShipped(target, target.package);
      // The path of the installed copy is what sets this case apart from the plain failed save:
      // with it the module goes on running, without it the module is forgotten.
      attempt.installed_copy = (dir_ / "install" / "secure" / target.module.Url).string();
    }
    int saves = 0;
    // Stands in for the step that writes the cache file, and counts its calls so the test can tell
    // a save that failed from one that was never tried.
    auto store_here = [&] {
      ++saves;
      if (c.save_fails)
        throw common::IOException("cannot replace '" + attempt.cache +
                                  "': No space left on device");
      common::AtomicReplace(attempt.cache, common::AsText(target.package), ".verified");
    };
    warnings_.clear();
    EXPECT_EQ(Store::Sink().Commit(attempt, std::move(decoded), store_here), c.message);

    // For the clashing module the new plan fails first, so nothing may be written for it. In the
    // other cases saving is tried exactly once, whether it works or not.
    EXPECT_EQ(saves, c.module == &clash ? 0 : 1);
    EXPECT_EQ(fs::exists(CacheFile(target)), c.saved);
    EXPECT_EQ(Store::LocalVersion(target.module.Path).has_value(), c.registered);
    // Success is reported as a single 1, given also when the module runs from the installed copy.
    // A failed commit reports nothing.
    EXPECT_EQ(progress, c.registered ? std::vector<float>{1.0f} : std::vector<float>{});
    using V = std::vector<std::string>;
    EXPECT_EQ(Store::ResidentPackages(),
              c.registered ? (V{"extend/other", target.module.Path}) : V{"extend/other"});
    if (c.registered) {
      EXPECT_EQ(AsString(Store::ReadLua("main")), "function Main() end");
    } else {
      EXPECT_THROW(Store::ReadLua("main"), LuaFileNotFoundException);
      EXPECT_EQ(Store::ReadResource("base/base_script/config.json"), std::nullopt);
      EXPECT_FALSE(warnings_.empty());
    }
    if (c.save_fails) {
      // Exactly one warning, so the failed save and the fallback to the install folder are told in
      // one line.
      ASSERT_EQ(warnings_.size(), 1u);
      EXPECT_NE(warnings_[0].find("cannot store base/base_script: cannot replace"),
                std::string::npos)
          << warnings_[0];
      EXPECT_EQ(warnings_[0].find("running it from the install folder") != std::string::npos,
                c.installed)
          << warnings_[0];
    }
    // The module registered first is untouched.
    EXPECT_EQ(AsString(Store::ReadLua("other")), "return 2");
  }
}

// Packages the manifest lists by their true digest, so that only their tag
// (the HMAC over header and ciphertext, the last 32 bytes) can turn them
// away: from the cache file and the download, whose tag is computed while
// the file is read, and from the shipped copy, whose tag is computed whole.
TEST_F(SecureAssetStoreTest, TagFaultsAreRejectedFromEverySource) {
  ModuleRecipe recipe = ScriptModule();
  const BuiltModule good = BuildModule(recipe);
  ModuleRecipe large_recipe = ScriptModule();
  // Past the reader's 8 MiB chunk, a mapped buffer and the decryption's
  // overlapped allocation: the paths a large package takes.
  large_recipe.resources[recipe.path + "/blob"] = common::Bytes((9 << 20) + 123, 5);
  const BuiltModule large = BuildModule(large_recipe);
  ModuleRecipe other_recipe = ScriptModule();
  other_recipe.resources[recipe.path + "/config.json"] = Text(R"({"k":2})");
  const BuiltModule other = BuildModule(other_recipe);

  // Computes a genuine HMAC with the client's key, but over the bytes from "from" up to "to" only,
  // and writes it over the last 32 bytes. A range of 32 to the tag's start, for example, leaves
  // out the 32-byte header. The package is passed by value, so the original stays intact.
  auto retag = [](common::Bytes package, size_t from, size_t to) {
    const auto& key = ClientKeys().authentication_key;
    auto tag = HmacSha256Stream::Of(key, std::span(package).subspan(from, to - from));
    std::copy(tag.begin(), tag.end(), package.end() - 32);
    return package;
  };
  auto flip = [](common::Bytes package, size_t at) {
    package[at] ^= 0x01;
    return package;
  };
  const size_t n = good.package.size();
  // Where the tag begins. The layout the offsets below rely on is header in bytes 0 to 31, with
  // the IV including byte 20, ciphertext from 32 to tagged - 1, and the tag in the last 32 bytes.
  const size_t tagged = n - 32;
  struct Case {
    const char* name;
    common::Bytes package;
  };
  common::Bytes zeroed = good.package;
  std::fill(zeroed.end() - 32, zeroed.end(), 0);
  common::Bytes swapped = good.package;
  // The other package differs in its config content, so its tag is valid for its own bytes and
  // wrong for these.
  std::copy(other.package.end() - 32, other.package.end(), swapped.end() - 32);
  const Case cases[] = {
      {"first tag byte flipped", flip(good.package, tagged)},
      {"last tag byte flipped", flip(good.package, n - 1)},
      {"tag zeroed", zeroed},
      {"another package's tag", swapped},
      {"IV byte flipped", flip(good.package, 20)},
      {"first ciphertext byte flipped", flip(good.package, 32)},
      {"last ciphertext byte flipped", flip(good.package, tagged - 1)},
      {"tag over the ciphertext only", retag(good.package, 32, tagged)},
      {"tag over all but the last ciphertext byte", retag(good.package, 0, tagged - 1)},
      {"large: a byte past the first chunk flipped",
       flip(large.package, large.package.size() - 1000)},
      {"large: last tag byte flipped", flip(large.package, large.package.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltModule m;
    m.package = c.package;
    m.module.Path = recipe.path;
    m.module.Version = recipe.version;
    // Hashed after the damage was done, so the digest matches and the rejection has to come from
    // the tag.
    m.module.Sha256 = SecureReleaseCrypto::Hash(m.package);
    m.module.Url = "Android/" + m.module.Sha256 + ".enc";
    m.module.Size = static_cast<int32_t>(m.package.size());
    for (const char* source : {"cache file", "shipped copy", "channel"}) {
      SCOPED_TRACE(source);
      Configure({m});
      // The installed copy planted by the previous round has the same name and would be tried
      // before the channel, so the channel round would never download anything.
      fs::remove(dir_ / "install" / "secure" / m.module.Url);
      const std::string from(source);
      if (from == "cache file") PutCache(m, m.package);
      if (from == "shipped copy") PutShipped(m, m.package);
      if (from == "channel") PutChannel(m, m.package);
      warnings_.clear();
      // The cache file is removed and the channel, empty then, fails.
      EXPECT_EQ(Ensure(recipe.path).message,
                from == "cache file" ? Store::kDownloadFailed : Store::kVerifyFailed);
      bool rejected = false;
      for (const std::string& w : warnings_)
        rejected |= w.find("Package authentication rejected") != std::string::npos;
      EXPECT_TRUE(rejected);
      EXPECT_FALSE(fs::exists(CacheFile(m)));
      EXPECT_EQ(Store::LocalVersion(recipe.path), std::nullopt);
      EXPECT_TRUE(Store::ResidentPackages().empty());
    }
  }
}

TEST_F(SecureAssetStoreTest, ReadNameForms) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutCache(m, m.package);
  Load(m);

  // Lua names are normalised: ".lua" is added when missing, and a leading "./" and doubled slashes
  // are dropped. All four spellings therefore reach "main.lua".
  for (const char* name : {"main", "main.lua", "./main.lua", ".//main"})
    EXPECT_EQ(AsString(Store::ReadLua(name)), "function Main() end") << name;
  EXPECT_EQ(AsString(Store::ReadLua("game//rules")), "return {}");

  struct Bad {
    const char* name;
    const char* message;
  };
  for (const Bad& bad : {Bad{"../main", "Lua parent traversal rejected"},
                         Bad{"/main", "Unsafe Lua path"}, Bad{"a\\b", "Unsafe Lua path"}}) {
    try {
      Store::ReadLua(bad.name);
      ADD_FAILURE() << bad.name;
    } catch (const common::InvalidDataException& e) {
      EXPECT_STREQ(e.what(), bad.message) << bad.name;
    }
  }
  try {
    Store::ReadLua("game/missing");
    ADD_FAILURE();
  } catch (const LuaFileNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Lua module absent from authenticated release");
    // The exception carries the normalised name, with the suffix added, not the text that was
    // asked for.
    EXPECT_EQ(e.FileName(), "game/missing.lua");
    EXPECT_STREQ(e.TypeName(), "FileNotFoundException");
  }

  EXPECT_EQ(Store::ReadResource("base/base_script/none"), std::nullopt);
  // Resource names are not normalised as Lua names are: a doubled slash or a "." segment is an
  // error here, while a well-formed name that is merely unknown gives an empty result.
  for (const Bad& bad :
       {Bad{"base//x", "Unsafe package segment"}, Bad{"base/./x", "Unsafe package segment"},
        Bad{"/base/x", "Unsafe package path"}, Bad{"", "Unsafe package path"}}) {
    try {
      Store::ReadResource(bad.name);
      ADD_FAILURE() << bad.name;
    } catch (const common::InvalidDataException& e) {
      EXPECT_STREQ(e.what(), bad.message) << bad.name;
    }
  }
  // Each read is a fresh copy.
  common::Bytes one = *Store::ReadResource("base/base_script/config.json");
  one[0] = 'X';
  EXPECT_EQ(AsString(Store::ReadResource("base/base_script/config.json")), R"({"k":1})");
}

TEST_F(SecureAssetStoreTest, AbandonedTaskCleansUp) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutChannel(m, m.package);
  auto outcome = Start("base/base_script");
  engine_->Step();  // the shipped-copy request is in flight
  // Destroys the component the coroutine runs on, and the next step lets the engine act on it. The
  // done callback must then not be called at all.
  engine::GameObject::Destroy(runner_);
  engine_->Step();
  EXPECT_EQ(outcome->done_calls, 0);
  // A download already on its way when the task went keeps what came, to
  // be continued: only ever the package's first bytes, never an empty file.
  const fs::path part = CacheFile(m).string() + ".part";
  // How far the download got depends on timing, so a missing file is accepted as well as a partial
  // one.
  if (fs::exists(part)) {
    const std::string kept = common::ReadFile(part);
    EXPECT_FALSE(kept.empty());
    // An assertion that stops the test, because the next line would step past the end of the
    // package if the kept file were longer.
    ASSERT_LE(kept.size(), m.package.size());
    EXPECT_EQ(kept, std::string(m.package.begin(), m.package.begin() + kept.size()));
  }
  EXPECT_FALSE(fs::exists(CacheFile(m).string() + ".verified"));

  // The module is no longer pending: a new task loads it.
  runner_ = scene_->AddComponent<engine::Component>();
  // Needs the new runner above, as the old one was destroyed. If the abandoned task had left its
  // mark on the module, this one would wait for it instead of loading.
  EXPECT_EQ(Ensure("base/base_script").message, std::nullopt);
  EXPECT_FALSE(HasPartFiles());
}

TEST_F(SecureAssetStoreTest, ReconfigureWhileWaitingEndsTheOldTask) {
  BuiltModule m = BuildModule(ScriptModule());
  Configure({m});
  PutChannel(m, m.package);
  auto outcome = Start("base/base_script");
  engine_->Step();
  // The manifest is the same as before, yet the running task still ends as not completed and
  // registers nothing: what counts is that the store was configured again, not whether the release
  // differs. A task started afterwards loads normally.
  Configure({m});
  RunUntilDone({outcome});
  EXPECT_EQ(outcome->message, Store::kNotCompleted);
  EXPECT_EQ(Store::LocalVersion("base/base_script"), std::nullopt);
  EXPECT_EQ(Ensure("base/base_script").message, std::nullopt);
}

// Uses three contents for one module path: one in the installed release, one in the adopted
// release and one in neither. File names follow the digest, so the three lie side by side in the
// cache.
TEST_F(SecureAssetStoreTest, CleanupKeepsTheAdoptedAndTheInstalledReleasesPackages) {
  ModuleRecipe old_embed, new_embed;
  old_embed.path = new_embed.path = "base/embed";
  old_embed.resources["base/embed/x"] = Text("old");
  new_embed.resources["base/embed/x"] = Text("new");
  ModuleRecipe extension;
  extension.path = "extend/game";
  extension.resources["extend/game/x"] = Text("game");
  const BuiltModule script = BuildModule(ScriptModule());
  const BuiltModule installed_embed = BuildModule(old_embed);
  const BuiltModule adopted_embed = BuildModule(new_embed);
  const BuiltModule game = BuildModule(extension);
  ModuleRecipe superseded_recipe = new_embed;
  superseded_recipe.resources["base/embed/x"] = Text("between");
  const BuiltModule superseded = BuildModule(superseded_recipe);

  // Only built and handed to the cleanup, not configured, so its packages are known to the store
  // through the argument alone.
  const auto installed = Manifest({script, installed_embed});
  Configure({script, adopted_embed, game});
  for (const BuiltModule* m : {&script, &installed_embed, &adopted_embed, &game, &superseded})
    PutCache(*m, m->package);
  const fs::path root = Store::CacheRoot();
  // These must survive: files that are not packages or downloads, a ".verified" file even though
  // its package goes, and the partial download of a package that is still listed.
  const std::vector<std::string> others = {
      "release.signed", CacheFile(superseded).filename().string() + ".verified", "notes.txt",
      CacheFile(game).filename().string() + ".part"};
  for (const std::string& name : others) common::AtomicReplace(root / name, std::string_view("x"));
  const fs::path kept_download = CacheFile(superseded).string() + ".part";
  common::AtomicReplace(kept_download, std::string_view("x"));

  // Counts both files removed for the superseded package, the package itself and its partial
  // download. The second call further down finds nothing left and returns 0.
  EXPECT_EQ(Store::RemoveUnlistedPackages(*installed), 2);
  EXPECT_FALSE(fs::exists(CacheFile(superseded)));
  EXPECT_FALSE(fs::exists(kept_download));
  // Listed by the adopted release (loaded or not) or by the installed one.
  for (const BuiltModule* m : {&script, &installed_embed, &adopted_embed, &game})
    EXPECT_TRUE(fs::exists(CacheFile(*m))) << m->module.Path;
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(root / name)) << name;
  EXPECT_EQ(Store::RemoveUnlistedPackages(*installed), 0);
}

TEST_F(SecureAssetStoreTest, ParseUsesTheBuiltInKeyAndPlatform) {
  if (std::string(ROOMSHELL_RELEASE_SIGNING_KEY_FILE).empty())
    GTEST_SKIP() << "the build uses an outside key file";
  // Signs with the key file named by the build, which must match the key built into the client for
  // Parse to accept the envelope.
  release::ReleaseSigner signer =
      release::ReleaseSigner::FromPem(common::ReadFile(ROOMSHELL_RELEASE_SIGNING_KEY_FILE));
  std::string payload = R"({"format":1,"platform":"Android","sequence":3,)"
                        R"("channel_url":"https://cdn.example.com/game/","init":{"Android":{}},)"
                        R"("modules":[{"path":"base/base_script","version":"1.0.0",)"
                        R"("url":"Android/a.enc","sha256":")" +
                        std::string(64, 'a') + R"(","size":96}]})";
  std::string envelope = signer.Envelope(common::AsBytes(payload));

  auto manifest = Store::Parse(envelope);
  EXPECT_EQ(manifest->Sequence, 3);
  // The slash at the end of the payload's channel address is dropped while parsing.
  EXPECT_EQ(manifest->ChannelUrl, "https://cdn.example.com/game");
  EXPECT_EQ(manifest->Modules.count("base/base_script"), 1u);

  // The platform is a static that Parse compares with the signed payload, so the same envelope is
  // refused once it says something else. It is set back below because later tests in the process
  // share it.
  nimbra::host::ResourcesManager::OS_Dir = "iOS";
  EXPECT_THROW(Store::Parse(envelope), common::InvalidDataException);
  nimbra::host::ResourcesManager::OS_Dir = "Android";
}

}  // namespace
}  // namespace store_test

}  // namespace roomshell
