#include "tests/support/release_channel_fixture.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "app/game_application.h"
#include "app/host_collaborators.h"
#include "common/atomic_file.h"
#include "engine/android_bridge.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "platform/platform_android.h"
#include "platform/sdk_call_back.h"
#include "platform/voice_service_urls.h"
#include "resources/resources_manager.h"
#include "resources/secure_asset_store.h"
#include "startup/secure_bootstrap.h"
#include "startup/startup_collaborators.h"
#include "startup/ver_check.h"
#include "tests/support/client_release_keys.h"
#include "tests/support/process_state.h"
#include "tests/support/stepping.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/slider.h"
#include "ui/text_field.h"
#include "ui/toolkit.h"

namespace roomshell {

namespace startup_test {
namespace {

namespace fs = std::filesystem;
using release_test::ClientKeys;
using release_test::ClientSigner;
using release_test::WriteText;

// Stands where the Lua host goes: counts the game starts and runs nothing.
class CountingLuaHost : public LuaHost {
 public:
  void OnLoadFinished() override {}
  void OnApplicationPause1() override {}
  void OnApplicationActive() override {}
  void Reload(const std::string&) override {}
};

common::Bytes AsBytes(const std::string& text) { return common::Bytes(text.begin(), text.end()); }

}  // namespace

std::vector<ModuleFiles> StandardModules(const std::string& tag) {
  return {
      {"base/base_script", {{"lua/Main.lua", "-- " + tag + "\nfunction Main() end\n"}}},
      {"base/embed", {{"readme.txt", "embedded files"}}},
      {"extend/club", {{"lua/club/main.lua", "return {}\n"}}},
  };
}

release::BuiltRelease BuildRecipe(const ReleaseRecipe& recipe, const fs::path& source_dir,
                                  const std::string& default_channel) {
  release::ReleaseDescription description;
  description.platform = "Android";
  description.sequence = recipe.sequence;
  description.channel_url = recipe.channel.empty() ? default_channel : recipe.channel;
  description.init = recipe.extra_init;
  description.init.Set("Android", recipe.platform);
  for (const ModuleFiles& module : recipe.modules) {
    const fs::path folder = source_dir / module.path;
    for (const auto& [name, text] : module.files) WriteText(folder / name, text);
    description.modules.push_back({module.path, module.version, folder});
  }
  return release::BuildRelease(description, recipe.keys != nullptr ? *recipe.keys : ClientKeys(),
                               recipe.signer != nullptr ? *recipe.signer : ClientSigner());
}

bool HaveSigningKey() { return !std::string(ROOMSHELL_RELEASE_SIGNING_KEY_FILE).empty(); }

void InstallFactoryInto(const release::BuiltRelease& built, const fs::path& install_dir) {
  WriteText(install_dir / "secure" / "bootstrap.signed", built.envelope);
  for (const release::BuiltModule& m : built.modules) {
    if (m.description.path.starts_with("base/")) {
      WriteText(install_dir / "secure" / m.url, common::AsText(m.package));
    }
  }
}

const std::string& ReleaseChannelTest::ManifestPath() {
  static const std::string path = "Android/bootstrap.signed";
  return path;
}

void ReleaseChannelTest::SetUp() {
  if (!HaveSigningKey()) {
    GTEST_SKIP() << "the client's keys come from outside the build: no signing key for tests";
  }
  // Cases that start over inside one test begin from nothing.
  lua_hosts_ = 0;
  progress_.clear();
  StartChannelEngine();
  CaptureWarnings();
  HostCollaborators::Get().add_lua_host = [this](engine::GameObject& go, bool) {
    ++lua_hosts_;
    return go.AddComponent<CountingLuaHost>();
  };
  InstallSecureStartup();
}

void ReleaseChannelTest::TearDown() {
  if (!engine_) return;
  scene_ = {};
  activity_.reset();
  // The store and the resource manager let go of what they hold while the
  // engine they belong to still runs.
  nimbra::host::ResourcesManager::DestroyAll();
  SecureAssetStore::Configure(nullptr);
  StopChannelEngine();
  test_support::ResetProcessState();
}

release::BuiltRelease ReleaseChannelTest::Build(const ReleaseRecipe& recipe) {
  return BuildRecipe(recipe, dir_ / "sources" / std::to_string(release_count_++), channel_->url());
}

void ReleaseChannelTest::InstallFactory(const release::BuiltRelease& built) {
  InstallFactoryInto(built, dir_ / "install");
}

void ReleaseChannelTest::Serve(const release::BuiltRelease& built) {
  ServeManifest(built.envelope);
  for (const release::BuiltModule& m : built.modules) channel_->Put(m.url, m.package);
}

void ReleaseChannelTest::ServeManifest(const std::string& envelope) {
  channel_->Put(ManifestPath(), AsBytes(envelope));
}

void ReleaseChannelTest::CacheManifest(const std::string& envelope) {
  WriteText(fs::path(SecureAssetStore::CacheRoot()) / "release.signed", envelope);
}

void ReleaseChannelTest::CachePackages(const release::BuiltRelease& built) {
  for (const release::BuiltModule& m : built.modules) {
    WriteText(fs::path(SecureAssetStore::CacheRoot()) / (m.sha256 + ".enc"),
              common::AsText(m.package));
  }
}

std::optional<std::string> ReleaseChannelTest::CachedManifest() const {
  const fs::path file = fs::path(SecureAssetStore::CacheRoot()) / "release.signed";
  if (!fs::exists(file)) return std::nullopt;
  return common::ReadFile(file);
}

void ReleaseChannelTest::Boot(std::optional<host::DeviceProfile> device) {
  StartBoot(std::move(device));
  ASSERT_TRUE(Settle()) << "start-up neither started the game nor showed a message";
}

void ReleaseChannelTest::StartBoot(std::optional<host::DeviceProfile> device) {
  if (device) activity_ = host::HostActivity::Install(std::move(*device));
  scene_ = BuildStartupScene();
  if (!scene_.host->GetComponent<PlatformAndroid>()) scene_.host->AddComponent<PlatformAndroid>();
  if (!scene_.host->GetComponent<SDKCallBack>()) scene_.host->AddComponent<SDKCallBack>();
  engine_->Step();  // Start: the view appears and the bootstrap begins
  // The bar's values, as a person watching it would see them (while the
  // view is up: a start that is over in its first frame has closed it).
  if (scene_.verCheck->versionView() == nullptr) return;
  ui::Element* bar = scene_.verCheck->versionView()->GetChild("pb_progress");
  ui::Slider* slider = bar->asSlider();
  slider->onChanged.Add([this, slider] { progress_.push_back(slider->value()); });
}

bool ReleaseChannelTest::Settle() {
  // Virtual frames do not wait for the store's worker threads (hashing,
  // decrypting); a short pause between frames lets them run however busy
  // the machine is, without tying any outcome to its speed.
  // The bound is on real time, since what can be slow is real work (a
  // transfer or a hash on a busy machine), never the virtual frames.
  auto settled = [this] { return Started() || Shown().has_value(); };
  return test_support::StepUntil(
      *engine_, settled, {.wall = std::chrono::seconds(60), .pause = std::chrono::microseconds(2)});
}

void ReleaseChannelTest::Advance(double seconds) { engine_->RunFrames(std::llround(seconds * 60)); }

bool ReleaseChannelTest::Started() const { return LastStartedRelease().has_value(); }

std::optional<std::string> ReleaseChannelTest::Shown() const {
  if (!scene_.verCheck || !scene_.verCheck->IsOkShown()) return std::nullopt;
  return scene_.verCheck->versionView()->GetChild("tex_tip")->asTextField()->text();
}

bool ReleaseChannelTest::ClickOk() { return scene_.verCheck && scene_.verCheck->ClickOk(); }

std::string ReleaseChannelTest::Info() const {
  ui::Component* view = scene_.verCheck ? scene_.verCheck->versionView() : nullptr;
  return view ? view->GetChild("tex_info")->asTextField()->text() : std::string();
}

}  // namespace startup_test

}  // namespace roomshell
