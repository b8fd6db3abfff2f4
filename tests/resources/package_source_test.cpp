// Each package source on its own, over a sink that records what the source
// handed the store: when it leaves the attempt to the next source, when it
// finishes it and with what, which files it leaves behind, and that it stops
// unheard once the attempt is stale.
#include "resources/package_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "engine/task.h"
#include "engine/web_request.h"
#include "tests/support/stepping.h"
#include "tests/support/store_fixture.h"

namespace roomshell {

namespace store_test {
namespace {

namespace fs = std::filesystem;
using Store = SecureAssetStore;
using Kind = SourceOutcome::Kind;

// What the store would do, replaced by a record of what it was handed.
class RecordingSink final : public PackageSink {
 public:
  // Both kinds of call go into one list in the order they were made, so its size alone shows
  // whether the store was asked and how often.
  struct Handed {
    std::string how;  // "register" or "commit"
    bool plaintext = false;
    bool stored = false;
    std::string error;
  };
  std::shared_ptr<const StoreRegistry> Base() const override { return nullptr; }
  // Keeps the flags and the error, not the plaintext. A package without plaintext is answered with
  // kVerifyFailed whatever `answer` holds, so `answer` only matters for one that decoded.
  std::optional<std::string> TryRegister(const StoreModule&, DecodedPackage decoded) override {
    handed.push_back({"register", decoded.plaintext.has_value(), decoded.stored, decoded.error});
    return decoded.plaintext ? answer : std::optional<std::string>(Store::kVerifyFailed);
  }
  // Follows the same rule as TryRegister, and calls `store_here` only for a package that decoded
  // but was not stored yet. A source that left the storing to the store could thus still end with
  // a cache file, which is why the tests check the `stored` flag as well as the file.
  std::optional<std::string> Commit(StoreAttempt&, DecodedPackage decoded,
                                    const std::function<void()>& store_here) override {
    handed.push_back({"commit", decoded.plaintext.has_value(), decoded.stored, decoded.error});
    if (!decoded.plaintext) return std::string(Store::kVerifyFailed);
    if (!decoded.stored) store_here();
    return answer;
  }
  // Empty means accepted, and is the default; a string is the error handed back to the source.
  std::optional<std::string> answer;  // what a registration answers
  std::vector<Handed> handed;
};

// One resource and one script are enough here. The tests flip bytes at offsets 20 and 40 of the
// built package, so it has to stay longer than 40 bytes.
ModuleRecipe Recipe() {
  ModuleRecipe recipe;
  recipe.path = "extend/game";
  recipe.resources["extend/game/data"] = Text("data");
  recipe.lua["game.lua"] = Text("return 1");
  return recipe;
}

class PackageSourceTest : public StoreTest {
 protected:
  // Module and manifest come from the same build, so `m_.package` is what the manifest describes.
  // Tests that need bad bytes change a copy and leave `m_` as it is.
  void SetUp() override {
    StoreTest::SetUp();
    m_ = BuildModule(Recipe());
    Configure({m_});
    manifest_ = Manifest({m_});
  }

  // The attempt gets the address of `generation_` and, next to it, the value at this moment. It is
  // current while the two agree: taken at 1, it is stale as soon as the field becomes 2. It points
  // into the fixture, so it must not outlive the test.
  StoreAttempt Attempt() const {
    const std::string cache = CacheFile(m_).string();
    return StoreAttempt{m_.module, manifest_, cache, cache + ".part", &generation_, generation_,
                        nullptr,   nullptr,   {}};
  }

  // Runs one source's Fetch to its end; `between` runs after every frame.
  SourceOutcome Run(PackageSource& source, StoreAttempt& attempt,
                    const std::function<void()>& between = {}) {
    SourceOutcome outcome;
    bool ended = false;
    // The coroutine writes to both locals by reference; `ended` tells the loop below that the
    // outcome is final.
    runner_->StartCoroutine(Drive(source, attempt, outcome, ended));
    // This cannot be an ASSERT, since those return without a value and Run returns an outcome.
    // After a timeout the failure is recorded and the caller still gets whatever the outcome holds
    // by then.
    EXPECT_TRUE(test_support::StepUntil(
        *engine_,
        [&] {
          if (between) between();
          return ended;
        },
        {.wall = std::chrono::seconds(60), .pause = std::chrono::microseconds(100)}));
    // A source may end with its web request still in the attempt, so it is disposed of here, once
    // nothing steps the source any more.
    if (attempt.request) attempt.request->Dispose();
    attempt.request.reset();
    return outcome;
  }

  // Wraps Fetch so that its end can be seen: the line after the yield runs only when the inner
  // task is through. The task is a local of this coroutine and so lives as long as the wait for
  // it.
  static engine::Task Drive(PackageSource& source, StoreAttempt& attempt, SourceOutcome& outcome,
                            bool& ended) {
    engine::Task fetch = source.Fetch(attempt, outcome);
    co_yield fetch;
    ended = true;
  }

  bool Exists(const std::string& path) const { return fs::exists(path); }
  // The store was handed the package to commit (or not), stored by the
  // worker (or not), and the cache file is the package exactly when stored.
  void ExpectCommitted(const StoreAttempt& attempt, bool handed, bool stored) const {
    // The size is asserted first because the lines below index the first entry.
    ASSERT_EQ(sink_.handed.size(), handed ? 1u : 0u);
    if (handed) {
      EXPECT_EQ(sink_.handed[0].how, "commit");
      EXPECT_EQ(sink_.handed[0].stored, stored);
    }
    // The path was fixed when the attempt was made, so it still holds for a test that changes the
    // module's Url afterwards.
    EXPECT_EQ(Exists(attempt.cache), stored);
    if (stored) {
      EXPECT_EQ(common::ReadFile(attempt.cache), Package());
    }
  }
  std::string Package() const { return std::string(m_.package.begin(), m_.package.end()); }

  BuiltModule m_;
  std::shared_ptr<const SecureReleaseManifest> manifest_;
  uint64_t generation_ = 1;
  RecordingSink sink_;
};

TEST_F(PackageSourceTest, TheCacheFileRegistersOrIsRemovedForTheNextSource) {
  // The flipped copy keeps its length, so only decoding can tell it is bad and the store is asked
  // with no plaintext. The shorter copy has the wrong length and is dropped before the store hears
  // of it.
  common::Bytes flipped = m_.package;
  flipped[flipped.size() / 2] ^= 1;
  common::Bytes shorter(m_.package.begin(), m_.package.end() - 1);
  struct Case {
    const char* name;
    std::optional<common::Bytes> file;  // none: no cache file
    std::optional<std::string> answer;  // the registration's
    Kind kind;
    const char* handed;  // "" when the store is not asked
    bool plaintext;
    bool kept;
  };
  // The flipped byte needs no answer of its own, because the sink refuses a package without
  // plaintext. The last row decodes well and is refused by the store, which must cost it the file
  // too.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, Kind::NextSource, "", false, false},
      {"one byte short", shorter, std::nullopt, Kind::NextSource, "", false, false},
      {"one flipped byte", flipped, std::nullopt, Kind::NextSource, "register", false, false},
      {"verified", m_.package, std::nullopt, Kind::Finished, "register", true, true},
      {"verified but refused", m_.package, Store::kVerifyFailed, Kind::NextSource, "register", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink clears the record and the answer of the case before, so the answer has to be set
    // after this line. The object stays the same one, and each source is made after the reset.
    sink_ = RecordingSink();
    sink_.answer = c.answer;
    fs::remove(CacheFile(m_));
    if (c.file) PutCache(m_, *c.file);
    auto source = MakeCacheSource(sink_);
    StoreAttempt attempt = Attempt();
    SourceOutcome outcome = Run(*source, attempt);
    EXPECT_EQ(outcome.kind, c.kind);
    // Trouble with the cache is never reported as a message, not even when the registration was
    // refused; the attempt just moves on.
    EXPECT_EQ(outcome.message, std::nullopt);
    ASSERT_EQ(sink_.handed.size(), std::string(c.handed).empty() ? 0u : 1u);
    if (!sink_.handed.empty()) {
      EXPECT_EQ(sink_.handed[0].how, c.handed);
      EXPECT_EQ(sink_.handed[0].plaintext, c.plaintext);
    }
    EXPECT_EQ(Exists(attempt.cache), c.kept);
  }
}

// Unlike a bad cache file, a bad shipped copy ends the attempt with kVerifyFailed instead of
// passing it on. Only a copy that is not installed leads to the next source.
TEST_F(PackageSourceTest, TheShippedCopyDecidesOnceItIsThere) {
  common::Bytes forged = m_.package;
  forged[40] ^= 1;
  struct Case {
    const char* name;
    std::optional<common::Bytes> shipped;  // none: not installed
    Kind kind;
    std::optional<std::string> message;
    bool handed;
    bool stored;  // by the worker, before the store was asked
  };
  const Case cases[] = {
      {"not installed", std::nullopt, Kind::NextSource, std::nullopt, false, false},
      {"forged", forged, Kind::Finished, Store::kVerifyFailed, true, false},
      {"verified", m_.package, Kind::Finished, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = RecordingSink();
    fs::remove(CacheFile(m_));
    // Shipped copies lie under install/secure by the module's Url. The one from the case before
    // has to go, or "not installed" would depend on the order of the table.
    fs::remove(dir_ / "install" / "secure" / m_.module.Url);
    if (c.shipped) PutShipped(m_, *c.shipped);
    auto source = MakeShippedSource(sink_);
    StoreAttempt attempt = Attempt();
    SourceOutcome outcome = Run(*source, attempt);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
    // Only a verified copy reaches the cache, as it was shipped.
    ExpectCommitted(attempt, c.handed, c.stored);
    EXPECT_FALSE(Exists(attempt.cache + ".verified"));
  }
}

// No case here moves on to another source, so each failure needs its own message. A missing file
// and a wrong length are settled without the store; the changed byte keeps the length, so that
// package is handed over and fails there.
TEST_F(PackageSourceTest, TheChannelAlwaysFinishesAndLeavesNoPartFile) {
  common::Bytes longer = m_.package;
  longer.push_back(0);
  common::Bytes other = m_.package;
  other[20] ^= 1;
  struct Case {
    const char* name;
    std::optional<common::Bytes> served;  // none: not found
    std::optional<std::string> message;
    bool handed;
    bool stored;
  };
  const Case cases[] = {
      {"not found", std::nullopt, Store::kDownloadFailed, false, false},
      {"one byte too long", longer, Store::kDownloadIncomplete, false, false},
      {"wrong content", other, Store::kVerifyFailed, true, false},
      {"verified", m_.package, std::nullopt, true, true},
  };
  // Raised before use, so the cases ask for case-1.enc to case-4.enc, and the first of these is
  // never put on the channel.
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = RecordingSink();
    fs::remove(CacheFile(m_));
    auto source = MakeChannelSource(sink_);
    StoreAttempt attempt = Attempt();
    // The module's own URL per case, so that nothing served before lingers.
    attempt.module.Url = "case-" + std::to_string(++served) + ".enc";
    if (c.served) channel_->Put(attempt.module.Url, *c.served);
    std::vector<float> progress;
    attempt.progress = [&progress](float p) { progress.push_back(p); };
    SourceOutcome outcome = Run(*source, attempt);
    EXPECT_EQ(outcome.kind, Kind::Finished);
    EXPECT_EQ(outcome.message, c.message);
    ExpectCommitted(attempt, c.handed, c.stored);
    EXPECT_FALSE(Exists(attempt.part));
    // The body that is one byte too long is the telling case: received over expected would be (n +
    // 1) / n there, just above 1.
    for (float p : progress) EXPECT_LE(p, 1.0f);
  }
}

// All three places hold a good package, so staleness is the only thing that can keep a source from
// handing it over.
TEST_F(PackageSourceTest, AStaleAttemptStopsUnheard) {
  PutCache(m_, m_.package);
  PutShipped(m_, m_.package);
  PutChannel(m_, m_.package);
  using Make = std::unique_ptr<PackageSource> (*)(PackageSink&);
  const std::pair<const char*, Make> sources[] = {
      {"cache", MakeCacheSource}, {"shipped", MakeShippedSource}, {"channel", MakeChannelSource}};
  for (const auto& [name, make] : sources) {
    SCOPED_TRACE(name);
    sink_ = RecordingSink();
    auto source = make(sink_);
    StoreAttempt attempt = Attempt();
    // A Configure while the source works.
    SourceOutcome outcome = Run(*source, attempt, [this] { generation_ = 2; });
    // Has to be back at 1 before the next Attempt() copies it. Otherwise that attempt would carry
    // 2, the callback would write the same 2, and the source would never become stale.
    generation_ = 1;
    EXPECT_EQ(outcome.kind, Kind::Stale);
    EXPECT_TRUE(sink_.handed.empty());
  }
}

}  // namespace
}  // namespace store_test

}  // namespace roomshell
