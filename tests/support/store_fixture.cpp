#include "tests/support/store_fixture.h"

#include <unistd.h>

#include <chrono>

#include "common/atomic_file.h"
#include "engine/log.h"
#include "resources/resources_manager.h"
#include "secure/secure_release_crypto.h"
#include "tests/support/stepping.h"

namespace roomshell {

namespace store_test {

const release::ReleaseKeys& ClientKeys() {
  static const release::ReleaseKeys keys = release::ReleaseKeys::Load(ROOMSHELL_RELEASE_KEY_FILE);
  return keys;
}

common::Bytes Text(std::string_view text) { return common::Bytes(text.begin(), text.end()); }

BuiltModule BuildModule(const ModuleRecipe& recipe) {
  std::vector<release::PackEntry> entries;
  for (const auto& [name, data] : recipe.resources) entries.push_back({name, data});
  for (const auto& e : recipe.extra) entries.push_back(e);
  if (!recipe.lua.empty()) {
    std::vector<release::PackEntry> lua;
    for (const auto& [name, data] : recipe.lua) lua.push_back({name, data});
    entries.push_back({"lua_pack", release::WritePack(lua)});
  }
  BuiltModule out;
  out.package = release::EncryptPackage(release::WritePack(entries), ClientKeys());
  out.module.Path = recipe.path;
  out.module.Version = recipe.version;
  out.module.Sha256 = SecureReleaseCrypto::Hash(out.package);
  out.module.Url = "Android/" + out.module.Sha256 + ".enc";
  out.module.Size = static_cast<int32_t>(out.package.size());
  return out;
}

void StoreTest::SetUp() {
  StartChannelEngine();
  CaptureWarnings();
  scene_ = engine::GameObject::Create("store-test");
  runner_ = scene_->AddComponent<engine::Component>();
  nimbra::host::ResourcesManager::DestroyAll();
  SecureAssetStore::Configure(nullptr);
}

void StoreTest::TearDown() {
  nimbra::host::ResourcesManager::DestroyAll();
  SecureAssetStore::Configure(nullptr);
  scene_.reset();
  runner_.reset();
  StopChannelEngine();
}

std::shared_ptr<const SecureReleaseManifest> StoreTest::Manifest(
    const std::vector<BuiltModule>& modules, int64_t sequence) {
  auto manifest = std::make_shared<SecureReleaseManifest>();
  manifest->Sequence = sequence;
  manifest->Platform = "Android";
  manifest->ChannelUrl = channel_->url();
  manifest->InitJson = R"({"Android":{}})";
  for (const BuiltModule& m : modules) manifest->Modules[m.module.Path] = m.module;
  return manifest;
}

void StoreTest::Configure(const std::vector<BuiltModule>& modules) {
  SecureAssetStore::Configure(Manifest(modules));
}

std::filesystem::path StoreTest::CacheFile(const BuiltModule& m) const {
  return std::filesystem::path(SecureAssetStore::CacheRoot()) / (m.module.Sha256 + ".enc");
}

void StoreTest::PutCache(const BuiltModule& m, const common::Bytes& bytes) const {
  common::AtomicReplace(CacheFile(m), common::AsText(bytes));
}

void StoreTest::PutShipped(const BuiltModule& m, const common::Bytes& bytes) const {
  common::AtomicReplace(dir_ / "install" / "secure" / m.module.Url, common::AsText(bytes));
}

std::shared_ptr<EnsureOutcome> StoreTest::Start(const std::string& path) {
  auto outcome = std::make_shared<EnsureOutcome>();
  runner_->StartCoroutine(SecureAssetStore::EnsureModule(
      path, [outcome](float p) { outcome->progress.push_back(p); },
      [outcome](const std::optional<std::string>& message) {
        ++outcome->done_calls;
        outcome->message = message;
      }));
  return outcome;
}

void StoreTest::RunUntilDone(const std::vector<std::shared_ptr<EnsureOutcome>>& outcomes) {
  // What the store waits for runs in real time (transfers, the digest and
  // decryption threads), so a minute of wall time is the only bound: a frame
  // limit would run out first on a loaded machine while the workers were
  // still busy. The pause leaves those workers the cores between frames.
  auto all_done = [&] {
    for (const auto& o : outcomes)
      if (o->done_calls == 0) return false;
    return true;
  };
  ASSERT_TRUE(test_support::StepUntil(
      *engine_, all_done,
      {.wall = std::chrono::seconds(60), .pause = std::chrono::microseconds(100)}))
      << "EnsureModule did not finish";
  engine_->RunFrames(2);  // let the tasks end and run their cleanup
}

EnsureOutcome StoreTest::Ensure(const std::string& path) {
  auto outcome = Start(path);
  RunUntilDone({outcome});
  return *outcome;
}

void StoreTest::Load(const BuiltModule& m) {
  EnsureOutcome outcome = Ensure(m.module.Path);
  ASSERT_EQ(outcome.done_calls, 1);
  ASSERT_EQ(outcome.message, std::nullopt) << *outcome.message;
}

}  // namespace store_test

}  // namespace roomshell
