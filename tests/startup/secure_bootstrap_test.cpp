// The secure bootstrap against real signed releases on a loopback HTTPS
// channel: which release it adopts, what it refuses, the progress bar, what
// it persists, what it publishes, and the installer check.
#include "startup/secure_bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/game_application.h"
#include "app/version.h"
#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/json.h"
#include "engine/time.h"
#include "platform/voice_service_urls.h"
#include "resources/secure_asset_store.h"
#include "secure/secure_release_manifest.h"
#include "startup/ver_check.h"
#include "tests/support/client_release_keys.h"
#include "tests/support/range_policy.h"
#include "tests/support/release_channel_fixture.h"
#include "tests/support/stepping.h"
#include "ui/component.h"
#include "ui/text_field.h"

namespace roomshell {

namespace startup_test {
namespace {

constexpr const char* kRejected = "更新验证未通过，请检查网络后重试。";
constexpr const char* kOffer = "发现新版本，无需卸载。确认后下载安装。";
constexpr const char* kCannotReadInstalled = "无法检查安装版本，请重新打开应用后重试。";
constexpr const char* kIncompleteDescription = "安装包更新信息不完整，请稍后重试。";

// The payload and signature runs of an envelope.
struct EnvelopeParts {
  std::string payload;
  std::string signature;
};

EnvelopeParts Split(const std::string& envelope) {
  auto run = [&envelope](const std::string& key) {
    size_t at = envelope.find("\"" + key + "\"");
    size_t open = envelope.find('"', envelope.find(':', at) + 1);
    size_t close = envelope.find('"', open + 1);
    return envelope.substr(open + 1, close - open - 1);
  };
  return {run("payload"), run("signature")};
}

std::string Envelope(const EnvelopeParts& parts) {
  return "{\"payload\":\"" + parts.payload + "\",\"signature\":\"" + parts.signature + "\"}";
}

common::Json ApkUpdate(common::Json enabled, int64_t version_code) {
  common::Json update = common::Json::Object();
  update.Set("enabled", std::move(enabled));
  update.Set("url", "https://127.0.0.1:9/game/app.apk");
  update.Set("sha256", std::string(64, 'a'));
  update.Set("size", int64_t{1024});
  update.Set("version_code", version_code);
  return update;
}

class SecureBootstrapTest : public ReleaseChannelTest {
 protected:
  ReleaseRecipe Recipe(int64_t sequence, const std::string& tag) {
    ReleaseRecipe recipe;
    recipe.sequence = sequence;
    recipe.modules = StandardModules(tag);
    recipe.platform.Set("version", "1.2." + std::to_string(sequence));
    return recipe;
  }
  release::BuiltRelease Release(int64_t sequence, const std::string& tag) {
    return Build(Recipe(sequence, tag));
  }

  int64_t StartedSequence() const {
    return LastStartedRelease() ? LastStartedRelease()->Sequence : -1;
  }
  // The Lua file of the started release says which build it came from.
  static std::string MainLua() {
    common::Bytes bytes = SecureAssetStore::ReadLua("Main.lua");
    return std::string(common::AsText(bytes));
  }
  // One rejection line: the error's class, then its cause holding `words`.
  bool RejectionLogged(const std::string& type, const std::vector<std::string>& words = {}) const {
    const std::string head = "[SecureRelease] startup rejected: " + type + ": ";
    return std::count_if(warnings_.begin(), warnings_.end(),
                         [&](const std::string& w) {
                           return w.starts_with(head) &&
                                  std::all_of(
                                      words.begin(), words.end(), [&](const std::string& word) {
                                        return w.find(word, head.size()) != std::string::npos;
                                      });
                         }) == 1 &&
           std::count_if(warnings_.begin(), warnings_.end(), [](const std::string& w) {
             return w.find("startup rejected") != std::string::npos;
           }) == 1;
  }
};

TEST_F(SecureBootstrapTest, WithoutAnAnswerFromTheChannelTheFactoryReleaseStarts) {
  enum class Silence { NotServed, Redirect, Unreachable };
  for (Silence silence : {Silence::NotServed, Silence::Redirect, Silence::Unreachable}) {
    SCOPED_TRACE(static_cast<int>(silence));
    TearDown();
    SetUp();
    ReleaseRecipe recipe = Recipe(3, "factory");
    if (silence == Silence::Unreachable) recipe.channel = "https://127.0.0.1:1/game";
    const release::BuiltRelease factory = Build(recipe);
    InstallFactory(factory);
    if (silence == Silence::Redirect) {
      // A newer release sits behind the redirect; it must not be taken.
      const release::BuiltRelease newer = Release(4, "behind-redirect");
      channel_->Put("elsewhere/bootstrap.signed",
                    common::Bytes(newer.envelope.begin(), newer.envelope.end()));
      channel_->Redirect(ManifestPath(), channel_->url() + "/elsewhere/bootstrap.signed");
    }
    Boot();
    ASSERT_TRUE(Started()) << Shown().value_or("");
    EXPECT_EQ(StartedSequence(), 3);
    EXPECT_EQ(lua_hosts_, 1);
    EXPECT_NE(MainLua().find("factory"), std::string::npos);
    EXPECT_EQ(CachedManifest(), factory.envelope);
    EXPECT_EQ(Hits("elsewhere/bootstrap.signed"), 0);
    EXPECT_EQ(scene_.verCheck->versionView(), nullptr);  // disposed before the game starts
  }
}

TEST_F(SecureBootstrapTest, ACachedNewerReleaseOfTheSameChannelIsUsedOffline) {
  InstallFactory(Release(1, "factory"));
  const release::BuiltRelease cached = Release(5, "cached");
  CacheManifest(cached.envelope);
  CachePackages(cached);
  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(StartedSequence(), 5);
  EXPECT_NE(MainLua().find("cached"), std::string::npos);
  EXPECT_EQ(CachedManifest(), cached.envelope);
}

TEST_F(SecureBootstrapTest, ACachedReleaseOlderThanTheFactoryOneIsIgnored) {
  const release::BuiltRelease factory = Release(4, "factory");
  InstallFactory(factory);
  CacheManifest(Release(2, "before-update").envelope);
  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(StartedSequence(), 4);
  EXPECT_EQ(CachedManifest(), factory.envelope);
}

TEST_F(SecureBootstrapTest, AChannelReleaseIsAdoptedWithItsModulesAndPersisted) {
  const release::BuiltRelease factory = Release(1, "factory");
  InstallFactory(factory);
  const release::BuiltRelease newer = Release(2, "newer");
  auto own_copy = [&factory](const std::string& url) {
    return std::any_of(factory.modules.begin(), factory.modules.end(),
                       [&url](const release::BuiltModule& m) { return m.url == url; });
  };
  Serve(newer);
  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(StartedSequence(), 2);
  EXPECT_NE(MainLua().find("newer"), std::string::npos);
  EXPECT_EQ(CachedManifest(), newer.envelope);
  EXPECT_EQ(Hits(ManifestPath()), 1);
  for (const release::BuiltModule& m : newer.modules) {
    // Changed base modules came from the channel, unchanged ones from the
    // client's own copy; the extension module waits for Lua.
    const bool fetched = m.description.path.starts_with("base/") && !own_copy(m.url);
    EXPECT_EQ(Hits(m.url), fetched ? 1 : 0) << m.description.path;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(SecureAssetStore::CacheRoot()) /
                                       "release.signed.verified"));
}

TEST_F(SecureBootstrapTest, ARestartRunsTheWholeStartUpAgainFromTheCache) {
  InstallFactory(Release(1, "factory"));
  const release::BuiltRelease newer = Release(2, "newer");
  Serve(newer);
  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("");

  scene_.app->RestartGame();
  engine_->RunFrames(2);  // the reset, then a new CheckNet one frame later
  EXPECT_FALSE(Started());
  ASSERT_NE(scene_.verCheck->versionView(), nullptr);
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(StartedSequence(), 2);
  EXPECT_EQ(lua_hosts_, 2);
  EXPECT_EQ(Hits(ManifestPath()), 2);
  for (const release::BuiltModule& m : newer.modules) EXPECT_LE(Hits(m.url), 1) << m.url;  // cached
  EXPECT_NE(MainLua().find("newer"), std::string::npos);
}

TEST_F(SecureBootstrapTest, ARemoteReleaseIdenticalToTheSelectedOneChangesNothing) {
  const release::BuiltRelease factory = Release(3, "factory");
  InstallFactory(factory);
  Serve(factory);
  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(StartedSequence(), 3);
  EXPECT_EQ(Hits(ManifestPath()), 1);
  for (const release::BuiltModule& m : factory.modules) EXPECT_EQ(Hits(m.url), 0);  // own copies
  EXPECT_EQ(CachedManifest(), factory.envelope);
}

TEST_F(SecureBootstrapTest, ARemoteReleaseBelowTheFactoryOneIsIgnored) {
  InstallFactory(Release(6, "factory"));
  Serve(Release(5, "older"));
  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(StartedSequence(), 6);
  EXPECT_NE(MainLua().find("factory"), std::string::npos);
}

// A key set of another release team, made once: releases it signs are
// refused by this client.
struct ForeignKeys {
  std::string pem;
  release::ReleaseKeys keys = release::GenerateReleaseKeys(pem);
  release::ReleaseSigner signer = release::ReleaseSigner::FromPem(pem);
};
const ForeignKeys& Foreign() {
  static const ForeignKeys foreign;
  return foreign;
}

// Each of these is a manifest the client must refuse, and refusing it must
// not fall back to a locally known release. The player sees the one message;
// the log line says what was wrong in words.
TEST_F(SecureBootstrapTest, RefusedManifestsStopStartUpWithTheirErrorClassAndCause) {
  const std::string key_set = std::string(release_test::ClientKeys().key_id);
  // What the two kinds of bad signature add to the place they name.
  const std::string changed = " does not match its signature: it was changed after it was signed";
  const std::string other_key =
      " is signed with another key than this client's (key set " + key_set + ")";
  struct Case {
    const char* name;
    const char* error_class;
    std::vector<std::string> words;  // all in the log line's cause
    // Prepares the client and the channel; returns the cached manifest the
    // run must leave in place (or none).
    std::function<std::optional<std::string>()> prepare;
  };
  const std::vector<Case> cases = {
      {"cached same sequence, other payload",
       "CryptographicException",
       {"the cached release 2 differs from the installed release 2: a new release must raise "
        "its sequence"},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(2, "factory"));
         std::string other = Release(2, "other").envelope;
         CacheManifest(other);
         return other;
       }},
      {"remote between factory and cached",
       "CryptographicException",
       {"release 2 on the channel is older than the cached release 3"},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         const release::BuiltRelease cached = Release(3, "cached");
         CacheManifest(cached.envelope);
         CachePackages(cached);
         Serve(Release(2, "replayed"));
         return cached.envelope;
       }},
      {"remote of another channel",
       "CryptographicException",
       {"release 2 on the channel names the channel https://cdn.other.example/game, not this "
        "client's https://127.0.0.1:"},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         ReleaseRecipe foreign = Recipe(2, "foreign");
         foreign.channel = "https://cdn.other.example/game";
         ServeManifest(Build(foreign).envelope);
         return std::nullopt;
       }},
      {"remote signed for another payload",
       "CryptographicException",
       {"the channel's release (https://127.0.0.1:", changed},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         EnvelopeParts forged = Split(Release(2, "forged").envelope);
         forged.signature = Split(Release(3, "signed").envelope).signature;
         ServeManifest(Envelope(forged));
         return std::nullopt;
       }},
      {"remote that is not an envelope",
       "InvalidDataException",
       {"is not a release this client accepts: Invalid signed envelope"},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         ServeManifest("<html>captive portal</html>");
         return std::nullopt;
       }},
      {"remote longer than any envelope",
       "InvalidDataException",
       {"/Android/bootstrap.signed) is longer than any release manifest can be"},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         const std::string newer = Release(2, "padded").envelope;
         std::string padded(3 * SecureReleaseManifest::MaxEnvelopeLength + 1, ' ');
         padded.replace(0, newer.size(), newer);
         ServeManifest(padded);
         return std::nullopt;
       }},
      {"unreadable cached manifest",
       "InvalidDataException",
       {"/release.signed) is not a release this client accepts: Invalid signed envelope"},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         CacheManifest("{\"payload\":\"\x01\"}");
         return "{\"payload\":\"\x01\"}";
       }},
      {"no factory manifest (the install folder is missing)",
       "FileNotFoundException",
       {"Could not find file '"},
       []() -> std::optional<std::string> { return std::nullopt; }},
      {"remote of the cached sequence, other content",
       "CryptographicException",
       {"release 2 on the channel differs from the cached release 2: a new release must raise "
        "its sequence"},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         const release::BuiltRelease cached = Release(2, "cached");
         CacheManifest(cached.envelope);
         CachePackages(cached);
         Serve(Release(2, "rebuilt"));
         return cached.envelope;
       }},
      {"remote signed with another key",
       "CryptographicException",
       {"the channel's release (https://127.0.0.1:", other_key},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         ReleaseRecipe foreign = Recipe(2, "foreign");
         foreign.keys = &Foreign().keys;
         foreign.signer = &Foreign().signer;
         ServeManifest(Build(foreign).envelope);
         return std::nullopt;
       }},
      {"cached release signed with another key",
       "CryptographicException",
       {"the cached release (", other_key,
        "the data folder is one of a client built with other keys"},
       [this]() -> std::optional<std::string> {
         InstallFactory(Release(1, "factory"));
         ReleaseRecipe foreign = Recipe(2, "foreign");
         foreign.keys = &Foreign().keys;
         foreign.signer = &Foreign().signer;
         const std::string envelope = Build(foreign).envelope;
         CacheManifest(envelope);
         return envelope;
       }},
      {"installed release signed with another key",
       "CryptographicException",
       {"the installed release (", other_key},
       [this]() -> std::optional<std::string> {
         ReleaseRecipe foreign = Recipe(1, "foreign");
         foreign.keys = &Foreign().keys;
         foreign.signer = &Foreign().signer;
         InstallFactory(Build(foreign));
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::optional<std::string> kept = c.prepare();
    Boot();
    EXPECT_FALSE(Started());
    EXPECT_EQ(lua_hosts_, 0);
    EXPECT_EQ(Shown(), kRejected);
    EXPECT_TRUE(RejectionLogged(c.error_class, c.words)) << testing::PrintToString(warnings_);
    EXPECT_EQ(CachedManifest(), kept);
  }
}

// A package that the signed release lists but that was made with other
// content keys than the client's: the player sees the store's message, the
// log line of the module says why. Every base module of the release was
// made so, and they are prepared side by side: whichever fails first is
// the one refused (its siblings are stopped), so the line may name any.
TEST_F(SecureBootstrapTest, AModuleMadeWithOtherContentKeysIsRefusedWithItsCause) {
  const std::string key_set = " (key set " + release_test::ClientKeys().key_id + ")";
  struct Case {
    const char* name;
    std::function<void(release::ReleaseKeys&)> change;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"another authentication key",
       [](release::ReleaseKeys& keys) { keys.authentication_key[0] ^= 1; },
       "Package authentication rejected: its authentication tag does not match this client's "
       "key" +
           key_set},
      {"another key set identifier", [](release::ReleaseKeys& keys) { keys.key_id = "0badc0de"; },
       "Unknown content key: it was encrypted for another key set than this client's" + key_set},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    InstallFactory(Release(1, "factory"));
    release::ReleaseKeys keys = release_test::ClientKeys();
    c.change(keys);
    ReleaseRecipe recipe = Recipe(2, "other-keys");
    recipe.keys = &keys;
    Serve(Build(recipe));
    Boot();
    EXPECT_FALSE(Started());
    EXPECT_EQ(Shown(), SecureAssetStore::kVerifyFailed);
    const std::string cause = " rejected: " + c.why;
    auto refusal = [](const std::string& w) {
      return w.starts_with("[SecureRelease] module base/") && w.find(" rejected: ") != w.npos;
    };
    const auto refused = std::count_if(warnings_.begin(), warnings_.end(), refusal);
    EXPECT_GE(refused, 1) << testing::PrintToString(warnings_);
    EXPECT_EQ(
        std::count_if(warnings_.begin(), warnings_.end(),
                      [&](const std::string& w) { return refusal(w) && w.find(cause) != w.npos; }),
        refused)
        << cause << "\n"
        << testing::PrintToString(warnings_);
  }
}

TEST_F(SecureBootstrapTest, TheRetryRunsTheWholeBootstrapAgain) {
  InstallFactory(Release(1, "factory"));
  const release::BuiltRelease newer = Release(2, "newer");
  EnvelopeParts forged = Split(newer.envelope);
  forged.signature = Split(Release(3, "signed").envelope).signature;
  ServeManifest(Envelope(forged));
  Boot();
  ASSERT_EQ(Shown(), kRejected);

  // The same answer again: refused again, the message comes back.
  ASSERT_TRUE(ClickOk());
  EXPECT_EQ(Shown(), std::nullopt);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Shown(), kRejected);
  EXPECT_EQ(Hits(ManifestPath()), 2);

  // The channel is put right; the next retry adopts the release.
  Serve(newer);
  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(StartedSequence(), 2);
  EXPECT_EQ(Hits(ManifestPath()), 3);
}

// A release of `extra` more base modules than the standard two, of
// growing sizes (incompressible bytes, so the packages differ in size).
ReleaseRecipe WithMoreBaseModules(ReleaseRecipe recipe, int extra) {
  for (int i = 0; i < extra; ++i) {
    std::string bytes(static_cast<size_t>(4096 * (i + 1)), '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(i);
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    recipe.modules.insert(recipe.modules.begin() + 2,
                          ModuleFiles{"base/more" + std::to_string(i), {{"data.bin", bytes}}});
  }
  return recipe;
}

// Missing packages are asked for four at once: with five to fetch and the
// channel holding its answers, four requests arrive and the fifth waits
// for one of them to end. One bar runs over them all to 100.
TEST_F(SecureBootstrapTest, MissingPackagesAreFetchedFourAtOnceUnderOneBar) {
  InstallFactory(Release(1, "factory"));
  const release::BuiltRelease five = Build(WithMoreBaseModules(Recipe(2, "five"), 4));
  Serve(five);
  std::vector<std::string> fetched;
  for (const release::BuiltModule& m : five.modules) {
    // base/embed is the client's own copy; the others are new.
    if (!m.description.path.starts_with("base/") || m.description.path == "base/embed") continue;
    fetched.push_back(m.url);
    channel_->Hold(m.url);
  }
  ASSERT_EQ(fetched.size(), 5u);
  auto asked = [&] {
    int n = 0;
    for (const std::string& url : fetched) n += Hits(url);
    return n;
  };
  StartBoot();
  ASSERT_TRUE(test_support::StepUntil(
      *engine_, [&] { return asked() >= 4; },
      {.wall = std::chrono::seconds(60), .pause = std::chrono::microseconds(100)}))
      << asked();
  // While the four are held, nothing more is asked for.
  engine_->RunFrames(30);
  EXPECT_EQ(asked(), 4);
  EXPECT_FALSE(Started());

  channel_->Release();
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Started()) << Shown().value_or("");
  for (const std::string& url : fetched) EXPECT_EQ(Hits(url), 1) << url;
  const std::vector<double> seen = ProgressSeen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
  EXPECT_DOUBLE_EQ(seen.back(), 100);
}

// The first failure ends the step at once: the modules still being fetched
// stop, and its message is shown; the next start fetches what is missing.
TEST_F(SecureBootstrapTest, OneFailedPackageStopsTheOthersAndShowsItsMessage) {
  InstallFactory(Release(1, "factory"));
  const release::BuiltRelease three = Build(WithMoreBaseModules(Recipe(2, "three"), 2));
  Serve(three);
  std::string missing;
  std::vector<std::string> held;
  for (const release::BuiltModule& m : three.modules) {
    if (m.description.path == "base/more0") missing = m.url;
    if (m.description.path == "base/more1" || m.description.path == "base/base_script") {
      held.push_back(m.url);
      channel_->Hold(m.url);
    }
  }
  channel_->Put(missing, common::Bytes(16, 0x55));  // the wrong size
  // The message comes while the other two are still held.
  Boot();
  EXPECT_FALSE(Started());
  EXPECT_EQ(Shown(), SecureAssetStore::kDownloadIncomplete);

  channel_->Release();
  Serve(three);
  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Started()) << Shown().value_or("");
}

// Cached base modules are taken in the frame they are ready: a cached
// start with six of them starts the game in its first frame, as one with
// two does, when the frame may wait for its workers.
TEST_F(SecureBootstrapTest, ACachedStartTakesItsModulesWithinTheFrame) {
  for (int extra : {0, 4}) {
    SCOPED_TRACE(extra);
    TearDown();
    SetUp();
    RestartChannelEngine("tls-wait", std::chrono::seconds(20));
    const release::BuiltRelease factory = Build(WithMoreBaseModules(Recipe(1, "factory"), extra));
    InstallFactory(factory);
    const release::BuiltRelease newer = Build(WithMoreBaseModules(Recipe(2, "newer"), extra));
    CacheManifest(newer.envelope);
    CachePackages(newer);
    Serve(newer);
    StartBoot();
    EXPECT_TRUE(Started()) << Shown().value_or("");
    EXPECT_EQ(engine::Time::frameCount(), 1);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(StartedSequence(), 2);
  }
}

// What the player reads while a package downloads: its bytes done and in
// all. A link that keeps dropping ends in the message, the bytes that came
// showing beneath it; at the retry the download continues, and its line and
// the bar start where it stopped.
TEST_F(SecureBootstrapTest, TheViewShowsTheDownloadsBytesAndAContinuedOneStartsWhereItStopped) {
  InstallFactory(Release(1, "factory"));
  ReleaseRecipe recipe = WithMoreBaseModules(Recipe(2, "big"), 1);
  // 512 KiB of incompressible bytes in the module that changed.
  recipe.modules[0].files["data.bin"] = recipe.modules[2].files["data.bin"];
  for (int i = 0; i < 7; ++i)
    recipe.modules[0].files["data.bin"] += recipe.modules[0].files["data.bin"];
  recipe.modules[0].files["data.bin"] = recipe.modules[0].files["data.bin"].substr(0, 512 * 1024);
  recipe.modules.erase(recipe.modules.begin() + 2);
  const release::BuiltRelease big = Build(recipe);
  Serve(big);
  uint64_t script_size = 0;
  uint64_t base_size = 0;
  std::string script_url;
  for (const release::BuiltModule& m : big.modules) {
    if (!m.description.path.starts_with("base/")) continue;
    base_size += m.package.size();
    if (m.description.path == "base/base_script") {
      script_size = m.package.size();
      script_url = m.url;
    }
  }
  ASSERT_GT(script_size, 512u * 1024);
  test_support::RangePolicy dropping;
  dropping.etag = "\"v1\"";
  dropping.cut_after = 64 * 1024;
  channel_->SetPolicy(script_url, dropping);

  std::vector<std::string> lines;
  StartBoot();
  ASSERT_NE(scene_.verCheck->versionView(), nullptr);
  ui::TextField* info = scene_.verCheck->versionView()->GetChild("tex_info")->asTextField();
  info->onChanged.Add([&lines, info] { lines.push_back(info->text()); });
  ASSERT_TRUE(Settle());
  ASSERT_EQ(Shown(), SecureAssetStore::kDownloadFailed);
  // Four answers of 64 KiB each: the first and three retries.
  const std::string in_all = std::to_string(script_size / 1024) + "KB";
  // The retries' waits let the line tell a speed too.
  EXPECT_TRUE(Info().starts_with("正在下载更新 256KB/" + in_all + "，")) << Info();
  EXPECT_TRUE(Info().ends_with("KB/s")) << Info();

  dropping.cut_after = 0;
  channel_->SetPolicy(script_url, dropping);
  lines.clear();
  progress_.clear();
  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Started()) << Shown().value_or("");
  // The retry starts empty, then at once where the download stopped.
  ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "");
  const std::string prefix = "正在下载更新 ";
  ASSERT_TRUE(lines[1].starts_with(prefix)) << lines[1];
  EXPECT_GE(std::atoi(lines[1].c_str() + prefix.size()), 256) << lines[1];
  EXPECT_NE(lines[1].find("KB/" + in_all), std::string::npos) << lines[1];
  // The bar too: after the empty start it shows only the base modules the
  // first try stored (whichever reports first), or at least the bytes kept;
  // never a count from zero through the part already there.
  const std::vector<double> seen = ProgressSeen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], 0);
  const double stored = static_cast<double>(base_size - script_size) * 100 / base_size;
  const double kept = 256.0 * 1024 * 100 / static_cast<double>(base_size);
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i] <= stored + 1e-6 || seen[i] >= kept - 1e-6)
        << i << " " << testing::PrintToString(seen);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
  EXPECT_DOUBLE_EQ(seen.back(), 100);
  // The package went over the link once in all, besides two manifests.
  EXPECT_EQ(channel_->BytesSent(), script_size + 2 * big.envelope.size());
}

TEST_F(SecureBootstrapTest, AFailedBaseModuleKeepsTheCachedManifest) {
  const release::BuiltRelease factory = Release(1, "factory");
  InstallFactory(factory);
  CacheManifest(factory.envelope);
  const release::BuiltRelease newer = Release(2, "newer");
  ServeManifest(newer.envelope);  // but none of its packages
  Boot();
  EXPECT_FALSE(Started());
  EXPECT_EQ(Shown(), SecureAssetStore::kDownloadFailed);
  EXPECT_EQ(CachedManifest(), factory.envelope);

  Serve(newer);
  ASSERT_TRUE(ClickOk());
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(CachedManifest(), newer.envelope);
}

// A release that cannot be stored as the cached one (a full disk, here a
// folder in the way of its temporary file) is verified and its modules are
// ready: it runs, and the warning names the file and the system's error,
// not a verification failure. The cache keeps what the stored release
// lists, since the next start decides from that one.
TEST_F(SecureBootstrapTest, AReleaseThatCannotBeStoredStillStartsAndSaysWhy) {
  struct Case {
    const char* name;
    bool newer_on_channel;
  };
  for (const Case& c : {Case{"the factory release", false}, Case{"a newer release", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const release::BuiltRelease factory = Release(1, "factory");
    InstallFactory(factory);
    const release::BuiltRelease previous = Release(2, "previous");
    const release::BuiltRelease newer = Release(3, "newer");
    if (c.newer_on_channel) {
      CacheManifest(previous.envelope);
      CachePackages(previous);
      Serve(newer);
    }
    const std::filesystem::path root = SecureAssetStore::CacheRoot();
    const std::filesystem::path signed_file = root / "release.signed";
    std::filesystem::create_directories(root / "release.signed.verified" / "occupied");
    Boot();
    ASSERT_TRUE(Started()) << Shown().value_or("");
    EXPECT_EQ(StartedSequence(), c.newer_on_channel ? 3 : 1);
    EXPECT_EQ(Shown(), std::nullopt);
    const std::string expected = "[SecureRelease] cannot store " + signed_file.string() +
                                 ": cannot create '" + signed_file.string() +
                                 ".verified': Is a directory";
    EXPECT_EQ(std::count(warnings_.begin(), warnings_.end(), expected), 1) << expected;
    for (const std::string& w : warnings_) EXPECT_EQ(w.find("startup rejected"), std::string::npos);
    if (c.newer_on_channel) {
      EXPECT_EQ(CachedManifest(), previous.envelope);
      for (const release::BuiltModule& m : previous.modules) {
        if (!m.description.path.starts_with("base/")) continue;
        EXPECT_TRUE(std::filesystem::exists(root / (m.sha256 + ".enc"))) << m.description.path;
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(signed_file));
    }
  }
}

TEST_F(SecureBootstrapTest, TheReleaseConfigurationIsPublished) {
  InstallFactory(Release(1, "factory"));
  ReleaseRecipe recipe = Recipe(2, "configured");
  recipe.platform.Set("version", "3.4.5");
  recipe.extra_init.Set("voice_upload_url", "https://voice.example/up");
  recipe.extra_init.Set("voice_download_url", int64_t{7});  // not a string: none
  const release::BuiltRelease built = Build(recipe);
  Serve(built);
  VoiceServiceUrls::VoiceDownload = "https://stale.example/down";
  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(GameApplication::AppVersion().ToString(), "3.4.5");
  EXPECT_EQ(VoiceServiceUrls::VoiceUpload, "https://voice.example/up");
  EXPECT_EQ(VoiceServiceUrls::VoiceDownload, std::nullopt);
  const common::Json info = common::Json::Parse(scene_.app->GameInfo());
  ASSERT_TRUE(info.IsObject());
  EXPECT_EQ(info.Find("voice_upload_url")->AsString(), "https://voice.example/up");
}

TEST_F(SecureBootstrapTest, APlatformVersionThatIsNotTextRejectsAndAnAbsentOneIsInvalid) {
  {
    InstallFactory(Release(1, "factory"));
    ReleaseRecipe recipe = Recipe(2, "numeric-version");
    recipe.platform.Set("version", int64_t{2});
    Serve(Build(recipe));
    Boot();
    EXPECT_EQ(Shown(), kRejected);
    EXPECT_TRUE(RejectionLogged("InvalidCastException")) << testing::PrintToString(warnings_);
  }
  TearDown();
  SetUp();
  InstallFactory(Release(1, "factory"));
  ReleaseRecipe recipe = Recipe(2, "no-version");
  recipe.platform = common::Json::Object();
  Serve(Build(recipe));
  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("");
  EXPECT_EQ(GameApplication::AppVersion().ToString(), "0.0.0");
}

TEST_F(SecureBootstrapTest, TheInstallerCheck) {
  struct Case {
    const char* name;
    common::Json apk_update;
    bool with_activity;
    int64_t installed;
    std::optional<std::string> message;  // none: the game starts
  };
  const std::vector<Case> cases = {
      {"enabled as the text \"true\"", ApkUpdate(common::Json("true"), 99), true, 1, std::nullopt},
      {"disabled", ApkUpdate(common::Json(false), 99), true, 1, std::nullopt},
      {"not an object", common::Json("enabled"), true, 1, std::nullopt},
      {"equal version code", ApkUpdate(common::Json(true), 41), true, 41, std::nullopt},
      {"higher installed code", ApkUpdate(common::Json(true), 41), true, 42, std::nullopt},
      {"older installed application", ApkUpdate(common::Json(true), 42), true, 41, kOffer},
      {"no activity", ApkUpdate(common::Json(true), 42), false, 41, kCannotReadInstalled},
      {"installed code unreadable", ApkUpdate(common::Json(true), 42), true, 0,
       kCannotReadInstalled},
      {"invalid description",
       [] {
         common::Json update = ApkUpdate(common::Json(true), 42);
         update.Set("url", "http://127.0.0.1:9/game/app.apk");
         return update;
       }(),
       true, 41, kIncompleteDescription},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    InstallFactory(Release(1, "factory"));
    ReleaseRecipe recipe = Recipe(2, "upgrade");
    recipe.platform.Set("apk_update", c.apk_update);
    const release::BuiltRelease built = Build(recipe);
    Serve(built);
    std::optional<host::DeviceProfile> device;
    if (c.with_activity) {
      device.emplace();
      device->installed_version_code = c.installed;
    }
    Boot(device);
    EXPECT_EQ(Shown(), c.message);
    EXPECT_EQ(Started(), !c.message.has_value());
    if (c.message) {
      // Stopped before any base module and before the cache advanced.
      for (const release::BuiltModule& m : built.modules) EXPECT_EQ(Hits(m.url), 0);
      EXPECT_EQ(CachedManifest(), std::nullopt);
      EXPECT_FALSE(RejectionLogged("InvalidDataException"));
    }
  }
}

}  // namespace
}  // namespace startup_test

}  // namespace roomshell
