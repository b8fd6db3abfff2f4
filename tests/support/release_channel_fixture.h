// Start-up against real releases: a manual-clock engine over a temporary
// directory, an HTTPS release channel on loopback whose test CA the engine
// trusts, releases built in the test by the release tool's library with the
// keys the client was built with, and the shell's start-up scene (the
// application host, VerCheck, the Android bridge and the login receiver)
// with the real secure bootstrap, optionally in front of a simulated host
// activity.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/engine.h"
#include "host/device_profile.h"
#include "host/host_activity.h"
#include "startup/startup_scene.h"
#include "tests/support/channel_engine_test.h"
#include "tests/support/https_channel.h"
#include "tools/release/release_builder.h"

namespace roomshell {

namespace startup_test {

// One module of a release: its path and the files of its source folder
// (names relative to the folder, "lua/..." for Lua files).
struct ModuleFiles {
  std::string path;
  std::map<std::string, std::string> files;
  std::string version = "1.0.0";
};

// What a release is made of. `channel` empty: this test's channel.
struct ReleaseRecipe {
  int64_t sequence = 1;
  std::vector<ModuleFiles> modules;
  common::Json platform = common::Json::Object();    // init["Android"]
  common::Json extra_init = common::Json::Object();  // other members of init
  std::string channel;
  // Null: the key set the client was built with, and its signing key.
  const release::ReleaseKeys* keys = nullptr;
  const release::ReleaseSigner* signer = nullptr;
};

// Two base modules, "base/base_script" (a "Main.lua" naming `tag`) and
// "base/embed" (one resource), and one extension module.
std::vector<ModuleFiles> StandardModules(const std::string& tag);

// Builds `recipe` with the keys the client was built with (or the recipe's
// own), writing its module
// sources under `source_dir`; an empty `recipe.channel` becomes
// `default_channel`. Skipped tests never get here: see HaveSigningKey.
release::BuiltRelease BuildRecipe(const ReleaseRecipe& recipe,
                                  const std::filesystem::path& source_dir,
                                  const std::string& default_channel);
// False when the client's keys come from outside the build, so that tests
// have nothing to sign releases with.
bool HaveSigningKey();
// Lays the release out as installed with the client: the factory manifest
// and every base package under `install_dir`/secure/.
void InstallFactoryInto(const release::BuiltRelease& built,
                        const std::filesystem::path& install_dir);

class ReleaseChannelTest : public test_support::ChannelEngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  release::BuiltRelease Build(const ReleaseRecipe& recipe);
  // The release installed with the client: its manifest and base packages.
  void InstallFactory(const release::BuiltRelease& built);
  // The channel serves the release's manifest and every package.
  void Serve(const release::BuiltRelease& built);
  // Serves only the manifest text at the channel's manifest path.
  void ServeManifest(const std::string& envelope);
  // What an earlier good start left behind: release.signed and/or the
  // packages in the store's cache.
  void CacheManifest(const std::string& envelope);
  void CachePackages(const release::BuiltRelease& built);
  std::optional<std::string> CachedManifest() const;
  int Hits(const std::string& channel_path) const { return channel_->Hits(channel_path); }
  static const std::string& ManifestPath();

  // Builds the start-up scene (after installing an activity when a profile
  // is given) and steps until the game started or a message is shown.
  void Boot(std::optional<host::DeviceProfile> device = std::nullopt);
  // Boot's first frame only: the view is up and the bootstrap runs.
  void StartBoot(std::optional<host::DeviceProfile> device = std::nullopt);
  // Steps until the game started or a message is shown; false when neither
  // happened within a generous bound.
  bool Settle();
  void Advance(double seconds);

  bool Started() const;
  // The message shown on the version view, when one is.
  std::optional<std::string> Shown() const;
  bool ClickOk();
  std::vector<double> ProgressSeen() const { return progress_; }
  std::string Info() const;

  StartupScene scene_;
  std::shared_ptr<host::HostActivity> activity_;
  int lua_hosts_ = 0;             // StartGame calls
  std::vector<double> progress_;  // values the progress bar took

 private:
  int release_count_ = 0;
};

}  // namespace startup_test

}  // namespace roomshell
