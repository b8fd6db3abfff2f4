#include "tests/app/lua_host_fixture.h"

#include <chrono>
#include <thread>

#include "app/host_collaborators.h"
#include "app/lua_const.h"
#include "app/lua_host_wiring.h"
#include "common/atomic_file.h"
#include "engine/audio_source.h"
#include "engine/task.h"
#include "lua/lua_exception.h"
#include "lua/lua_state.h"
#include "resources/resources_manager.h"
#include "resources/secure_asset_store.h"
#include "startup/hotupdate_script_api.h"
#include "tests/support/client_release_keys.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/net_test_support.h"
#include "tests/support/process_state.h"
#include "tools/release/release_layout.h"
#include "ui/toolkit.h"

namespace roomshell {

namespace app_test {
namespace {

namespace fs = std::filesystem;
using release_test::ClientKeys;
using release_test::ClientSigner;
using release_test::WriteText;

// Prepares one module of the adopted release as the bootstrap does.
class ModuleLoader : public engine::Component {};

}  // namespace

// Keys of `other_lua` are relative to the module's lua folder, so "a/b.lua" becomes "lua/a/b.lua".
// A key "Main.lua" would replace `main`.
ModuleFiles BaseScript(const std::string& main, std::map<std::string, std::string> other_lua) {
  ModuleFiles module{"base/base_script", {{"lua/Main.lua", main}}};
  for (auto& [name, text] : other_lua) module.files["lua/" + name] = std::move(text);
  return module;
}

void LuaHostTest::SetUp() {
  if (std::string(ROOMSHELL_RELEASE_SIGNING_KEY_FILE).empty()) {
    GTEST_SKIP() << "the client's keys come from outside the build: no signing key for tests";
  }
  StartChannelEngine();
  log_id_ = engine::Log::Subscribe(
      [this](const std::string& text, const std::string&, engine::LogType type) {
        std::lock_guard lock(log_mutex_);
        log_.push_back({text, type});
      });
  test_support::ResetProcessState();  // LuaConst: derived from this test's directories
  InstallLuaHost();
  RegisterHotupdateScriptApi();

  scene_ = engine::GameObject::Create("GameApplication");
  GameApplication::SceneSettings settings;
  settings.buildApp = true;
  settings.musicSource = scene_->AddComponent<engine::AudioSource>();
  settings.voiceSource = scene_->AddComponent<engine::AudioSource>();
  app_ = scene_->AddComponent<GameApplication>(settings);
  engine_->Step();  // Start
}

void LuaHostTest::TearDown() {
  if (!engine_) return;
  engine::Log::Unsubscribe(log_id_);
  nimbra::client::testing::ResetNetworkState();
  nimbra::host::ResourcesManager::DestroyAll();
  SecureAssetStore::Configure(nullptr);
  app_.reset();
  scene_.reset();
  StopChannelEngine();
  test_support::ResetProcessState();
}

// Writes and signs a release without adopting it, so a test can put a newer one on the channel
// while the old one is in use. The first call uses folder sources/0 and sequence 1, the next
// sources/1 and sequence 2, so sources do not mix and the sequence rises.
release::BuiltRelease LuaHostTest::Build(const std::vector<ModuleFiles>& modules) {
  const fs::path source = dir_ / "sources" / std::to_string(release_count_);
  release::ReleaseDescription description;
  description.platform = "Android";
  description.sequence = ++release_count_;
  description.channel_url = channel_->url();
  description.init = common::Json::Object();
  description.init.Set("Android", common::Json::Object());
  for (const ModuleFiles& module : modules) {
    const fs::path folder = source / module.path;
    for (const auto& [name, text] : module.files) WriteText(folder / name, text);
    description.modules.push_back({module.path, module.version, folder});
  }
  release::BuiltRelease built =
      release::BuildRelease(description, ClientKeys(), ClientSigner(), release::ReleaseLayout());

  WriteText(dir_ / "install" / "secure" / "bootstrap.signed", built.envelope);
  for (const release::BuiltModule& m : built.modules) {
    // Base modules are installed as well as served; the others exist on the channel alone, so
    // using them takes a download.
    if (m.description.path.starts_with("base/")) {
      WriteText(dir_ / "install" / "secure" / m.url, common::AsText(m.package));
    }
    channel_->Put(m.url, m.package);
  }
  channel_->Put("Android/bootstrap.signed",
                common::Bytes(built.envelope.begin(), built.envelope.end()));
  return built;
}

release::BuiltRelease LuaHostTest::Publish(const std::vector<ModuleFiles>& modules) {
  release::BuiltRelease built = Build(modules);

  // The release must be adopted before EnsureModule is asked for any of its modules.
  SecureAssetStore::Configure(SecureAssetStore::Parse(built.envelope));
  auto loader = scene_->AddComponent<ModuleLoader>();
  for (const release::BuiltModule& m : built.modules) {
    const std::string& path = m.description.path;
    // Extension modules are left unloaded, so that tests can watch them being prepared.
    if (!path.starts_with("base/")) continue;
    bool ended = false;
    std::optional<std::string> failure;
    loader->StartCoroutine(
        SecureAssetStore::EnsureModule(path, {}, [&](const std::optional<std::string>& message) {
          ended = true;
          failure = message;
        }));
    // The callback writes to locals of this loop pass, so the engine runs here until it has
    // reported. The frame limit turns a hang into a failed expectation.
    EXPECT_TRUE(engine_->RunUntil([&] { return ended; }, 5'000'000)) << path << " did not load";
    EXPECT_EQ(failure, std::nullopt) << path;
    // As the bootstrap does once a base module is in.
    EXPECT_NO_THROW(nimbra::host::ResourcesManager::ReadAssetConfig(path)) << path;
  }
  engine::GameObject::Destroy(loader.get());
  engine_->Step();
  return built;
}

VelLuaClient& LuaHostTest::StartGame() {
  app_->StartGame();
  return host();
}

// Throws when the game has not been started or the client has no Lua state, which gives a clear
// message instead of a null access in the helpers.
VelLuaClient& LuaHostTest::host() {
  auto* client = dynamic_cast<VelLuaClient*>(app_->luaClient().get());
  if (client == nullptr || client->luaState() == nullptr) {
    throw std::logic_error("the game has not been started");
  }
  return *client;
}

void LuaHostTest::Run(const std::string& code) { host().luaState()->DoString(code, "=test"); }

// Takes a single expression, not statements, and returns what Lua's tostring makes of it: "nil",
// "true" or "1". The value passes through the global __test_result, which each call overwrites.
std::string LuaHostTest::Eval(const std::string& expression) {
  lua::LuaState& state = *host().luaState();
  state.DoString("__test_result = tostring(" + expression + ")", "=test");
  lua_State* L = state.L();
  lua_getglobal(L, "__test_result");
  // Copied before the pop, because the characters belong to Lua.
  std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 1);
  return text;
}

// An empty result means that the code ran without a Lua error; other exceptions, such as the one
// for a game not yet started, pass through.
std::string LuaHostTest::ErrorOf(const std::string& code) {
  try {
    Run(code);
  } catch (const lua::LuaException& e) {
    return e.what();
  }
  return "";
}

// Tests before stepping, so a condition that already holds costs no frame. Only the boolean true
// counts, not other values that Lua treats as true. It gives up once both the frame count and 20
// seconds are used up, so a fast machine does not cut off slow network answers.
bool LuaHostTest::RunUntilLua(const std::string& expression, int64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int64_t i = 0;; ++i) {
    if (Eval("(" + expression + ") == true") == "true") return true;
    if (i >= frames && std::chrono::steady_clock::now() > deadline) return false;
    engine_->Step();
    // Let the network threads run: their answers come in real time.
    if (i > 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void LuaHostTest::Frames(int64_t frames) { engine_->RunFrames(frames); }

// Counts matching lines, so a fragment that occurs twice in one line adds 1.
int LuaHostTest::LogCount(const std::string& fragment, engine::LogType type) const {
  std::lock_guard lock(log_mutex_);
  int n = 0;
  for (const Line& line : log_) {
    if (line.type == type && line.text.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> LuaHostTest::LogLines(const std::string& fragment,
                                               engine::LogType type) const {
  std::lock_guard lock(log_mutex_);
  std::vector<std::string> lines;
  for (const Line& line : log_) {
    if (line.type == type && line.text.find(fragment) != std::string::npos)
      lines.push_back(line.text);
  }
  return lines;
}

std::string LuaHostTest::LogText() const {
  std::lock_guard lock(log_mutex_);
  std::string text;
  for (const Line& line : log_) text += line.text + "\n";
  return text;
}

}  // namespace app_test

}  // namespace roomshell
