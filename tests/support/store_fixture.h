// Shared test support for the store and the resource manager: a manual-clock
// engine over a temporary directory (persistent data and installed data),
// an HTTPS release channel on loopback, real encrypted module packages made
// with the release tooling and the client's key material, and a runner for
// EnsureModule that records what its callbacks saw.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "engine/component.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "resources/secure_asset_store.h"
#include "secure/secure_release_manifest.h"
#include "tests/support/channel_engine_test.h"
#include "tests/support/https_channel.h"
#include "tools/release/package_writer.h"

namespace roomshell {

namespace store_test {

// The keys the client was built with.
const release::ReleaseKeys& ClientKeys();

struct ModuleRecipe {
  std::string path;
  std::string version = "1.0.0";
  std::map<std::string, common::Bytes> resources;  // full names
  std::map<std::string, common::Bytes> lua;        // names inside lua_pack
  std::vector<release::PackEntry> extra;           // other top-level entries
};

struct BuiltModule {
  SecureReleaseManifest::Module module;
  common::Bytes package;
};

BuiltModule BuildModule(const ModuleRecipe& recipe);
common::Bytes Text(std::string_view text);

struct EnsureOutcome {
  int done_calls = 0;
  std::optional<std::string> message;
  std::vector<float> progress;
};

class StoreTest : public test_support::ChannelEngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A manifest for `modules` on this test's channel.
  std::shared_ptr<const SecureReleaseManifest> Manifest(const std::vector<BuiltModule>& modules,
                                                        int64_t sequence = 1);
  // Configures the store with Manifest(modules).
  void Configure(const std::vector<BuiltModule>& modules);

  std::filesystem::path CacheFile(const BuiltModule& m) const;
  void PutCache(const BuiltModule& m, const common::Bytes& bytes) const;
  void PutShipped(const BuiltModule& m, const common::Bytes& bytes) const;
  void PutChannel(const BuiltModule& m, const common::Bytes& bytes) {
    channel_->Put(m.module.Url, bytes);
  }
  int ChannelHits(const BuiltModule& m) const { return channel_->Hits(m.module.Url); }

  // Starts EnsureModule on the scene; the outcome fills in as it runs.
  std::shared_ptr<EnsureOutcome> Start(const std::string& path);
  // Steps until every outcome has its done call (or a generous frame limit).
  void RunUntilDone(const std::vector<std::shared_ptr<EnsureOutcome>>& outcomes);
  EnsureOutcome Ensure(const std::string& path);
  // Ensure that must succeed.
  void Load(const BuiltModule& m);

  std::shared_ptr<engine::GameObject> scene_;
  std::shared_ptr<engine::Component> runner_;
};

}  // namespace store_test

}  // namespace roomshell
