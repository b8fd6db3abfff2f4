/*
 * Runs the game from its source files and applies saved changes to it. The constructor hooks Start
 * into start-up; Start reads a release, gives it to the asset store and starts the game. Poll,
 * once a frame, reports a reload that has finished and then passes a new batch of changes to
 * Reload, which either swaps modules in the live Lua state or restarts the application, leading
 * back to Start. Between these steps, prepared_ carries a release already read to the next Start,
 * and pending_ carries the save's name and time to the Poll that logs it.
 */
#include "devmode/development_mode.h"

#include <algorithm>
#include <set>

#include "app/game_application.h"
#include "common/errors.h"
#include "common/json.h"
#include "engine/engine.h"
#include "engine/log.h"
#include "engine/profiler.h"
#include "lua/lua_exception.h"
#include "lua/lua_file_loader.h"
#include "lua/lua_function.h"
#include "render/ui_renderer.h"
#include "resources/resources_manager.h"
#include "resources/secure_asset_store.h"
#include "secure/secure_release_crypto.h"
#include "startup/secure_bootstrap.h"
#include "startup/startup_collaborators.h"
#include "startup/ver_check.h"
#include "ui/component.h"
#include "ui/root.h"
#include "ui/text_field.h"

namespace roomshell {

namespace fs = std::filesystem;

namespace {

constexpr float kBadgeWidth = 84;
constexpr float kBadgeHeight = 40;
constexpr float kBadgeMargin = 8;

// The running program's Lua host; null while none runs.
LuaHost* RunningHost() {
  GameApplication* app = GameApplication::Instance();
  // A destroyed client that is still referenced, or one without a Lua state, counts as not
  // running; ReloadInPlace relies on this and dereferences luaState() unchecked.
  if (app == nullptr || !app->luaClient() || app->luaClient()->IsDestroyed()) return nullptr;
  return app->luaClient()->luaState() != nullptr ? app->luaClient().get() : nullptr;
}

// The Lua file a package.loaded key stands for ("game.title" ->
// "game/title.lua"); none for a key no file can be.
std::optional<std::string> LoadedFileName(const std::string& key) {
  // A key that either call rejects by throwing gives no name, so the reload passes over it instead
  // of failing.
  try {
    std::string name = key.ends_with(".lua") ? key : lua::LuaFileLoader::ModuleFileName(key);
    return SecureReleaseCrypto::LuaPath(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The string keys of package.loaded.
std::vector<std::string> LoadedModules(lua_State* L) {
  // The keys are copied out before anything is reloaded, because reloading changes package.loaded
  // and a table must not gain entries while lua_next walks it.
  std::vector<std::string> keys;
  const int top = lua_gettop(L);
  lua_getglobal(L, "package");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "loaded");
    if (lua_istable(L, -1)) {
      lua_pushnil(L);
      while (lua_next(L, -2) != 0) {
        // The type is tested first because lua_tostring would turn a number key into a string in
        // place, which confuses the next lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) keys.emplace_back(lua_tostring(L, -2));
        // Pops the value only; lua_next needs the key to find the following entry.
        lua_pop(L, 1);
      }
    }
  }
  lua_settop(L, top);
  return keys;
}

}  // namespace

DevelopmentMode::DevelopmentMode(fs::path description)
    : description_(fs::absolute(std::move(description))) {
  // The hook captures this, so the destructor has to clear it before the object goes.
  StartupCollaborators::Get().secure_bootstrap = [this](VerCheck& check) { return Start(check); };
  // Only the description is watched so far; Start adds the module folders once a release has been
  // read.
  watcher_.WatchFile(description_);
  overlay_ = std::make_shared<ui::Component>();
  overlay_->set_name("dev-overlay");
  inspector_ = std::make_unique<DevInspector>(*overlay_);
  // Over the inspector: an error is what matters first.
  errors_ = std::make_unique<DevErrorScreen>(*overlay_);
  // Subscribed after errors_ is made, since the callback uses it at once.
  subscription_ = lua::ScriptErrorSink::Subscribe([this](const lua::ScriptError& error) {
    errors_->Show(error.entry, error.message, error.traceback);
  });
  badge_ = std::make_shared<ui::TextField>();
  badge_->set_name("dev-badge");
  ui::Style style;
  style.background = engine::Color{0.78f, 0.1f, 0.1f, 1};
  style.color = engine::Color{1, 1, 1, 1};
  style.fontSize = 24;
  style.align = ui::TextAlign::Center;
  style.radius = 6;
  badge_->set_style(style);
  badge_->set_text(kBadgeText);
  overlay_->AddChild(badge_);
  FollowRootSize();
  render::SetOverlay(overlay_);
  engine::Log::Info("[dev] development mode: running the sources of " + description_.string() +
                    "; nothing is verified");
}

DevelopmentMode::~DevelopmentMode() {
  subscription_.Reset();
  render::SetOverlay(nullptr);
  StartupCollaborators::Get().secure_bootstrap = nullptr;
}

fs::path DevelopmentMode::DefaultDataDir(const fs::path& description) {
  return fs::absolute(description).parent_path() / ".roomshell-dev";
}

void DevelopmentMode::FollowRootSize() {
  ui::Root& root = ui::Root::Instance();
  if (overlay_->width() != root.width() || overlay_->height() != root.height())
    overlay_->SetSize(root.width(), root.height());
  // With a root 1280 wide, x is 1280 - 84 - 8 = 1188. Position and size are set only when they
  // differ, so a frame at an unchanged root size leaves the badge alone.
  const float x = root.width() - kBadgeWidth - kBadgeMargin;
  if (badge_->x() != x || badge_->y() != kBadgeMargin) badge_->SetXY(x, kBadgeMargin);
  if (badge_->width() != kBadgeWidth) badge_->SetSize(kBadgeWidth, kBadgeHeight);
  errors_->Fit(root.width(), root.height());
}

engine::Task DevelopmentMode::Start(VerCheck& check) {
  // Poll and ReloadInPlace read LastStartedRelease() as the sign of a started program, so it is
  // cleared before anything here can fail.
  ForgetStartedRelease();
  unloaded_.clear();
  // A prepared release serves one start only; a later restart that brings none reads the sources
  // again.
  std::shared_ptr<const SourceRelease> release = std::move(prepared_);
  prepared_.reset();
  common::Json config;
  try {
    engine::ProfilePhase phase("start-up: reading the sources");
    if (!release) release = SourceRelease::Load(description_);
    // Parsed inside the try, so a bad configuration is reported in the same way as sources that
    // cannot be read. Up to here current_ and the store are untouched.
    config = common::Json::Parse(release->manifest()->InitJson);
    const common::Json* platform = config.Find(nimbra::host::ResourcesManager::OS_Dir);
    if (platform == nullptr || !platform->IsObject())
      throw common::InvalidDataException("Missing platform configuration");
  } catch (const std::exception& e) {
    const std::string message = common::ErrorTypeName(e) + ": " + e.what();
    engine::Log::Warning("[dev] the sources cannot run: " + message);
    errors_->Show("start-up", message, "");
    check.ShowTip(message, [&check] { check.StartCoroutine(check.CheckNet()); });
    co_return;
  }
  current_ = release;
  // The folders come from the release just read, so a module newly added to the description is
  // watched from this start on.
  for (const fs::path& folder : release->folders()) watcher_.Watch(folder);
  SecureAssetStore::ServeUnverified(release->manifest(), release);
  GameApplication* app = GameApplication::Instance();
  if (app != nullptr) app->set_GameInfo(release->manifest()->InitJson);
  for (const std::string& path : release->manifest()->ModuleOrder) {
    if (!path.starts_with("base/")) continue;
    nimbra::host::ResourcesManager::ReadAssetConfig(path);
    engine::Log::Info("[dev] module " + path + " served from its sources");
  }
  StartRelease(*release->manifest(), config, check);
}

void DevelopmentMode::ToggleInspector() {
  inspector_->Toggle();
  engine::Log::Info(std::string("[dev] inspector ") + (inspector_->shown() ? "shown" : "hidden"));
}

bool DevelopmentMode::inspecting() const { return inspector_->shown(); }

void DevelopmentMode::Poll() {
  FollowRootSize();
  if (inspector_->shown()) {
    if (engine::Engine* engine = engine::Engine::TryCurrent()) {
      const ui::Root& root = ui::Root::Instance();
      inspector_->Update(pointed_, engine->frameTimes(), root.width(), root.height());
    }
  }
  // A raw pointer into the UI tree, dropped each frame because the element may be gone by the next
  // one, for instance after a restart clears the root.
  pointed_ = nullptr;
  // Checked before a new batch is taken below, so a reload begun in this call is reported by a
  // later Poll at the earliest, when a frame has been run in between.
  if (pending_ && LastStartedRelease() && RunningHost() != nullptr) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        SourceWatcher::Clock::now() - pending_->since);
    engine::Log::Info("[dev] reloaded after " + pending_->what + " in " +
                      std::to_string(elapsed.count()) + " ms");
    pending_.reset();
    ++reloads_;
  }
  if (std::optional<SourceWatcher::Batch> batch = watcher_.Poll()) Reload(*batch);
}

void DevelopmentMode::Reload(const SourceWatcher::Batch& batch) {
  // What failed before is for the reload to say again.
  errors_->Hide();
  // Needs a batch with at least one file. Three files, the first shown as title.lua, give
  // "title.lua and 2 more".
  std::string what = release::ShownPath(batch.files.front());
  if (batch.files.size() > 1) what += " and " + std::to_string(batch.files.size() - 1) + " more";
  std::shared_ptr<const SourceRelease> next;
  try {
    next = SourceRelease::Load(description_);
  } catch (const std::exception& e) {
    // Shown by the start-up that follows; the running game stays as it is
    // until the sources load again.
    engine::Log::Warning("[dev] the sources cannot run after " + what + ": " +
                         common::ErrorTypeName(e) + ": " + e.what());
    pending_ = PendingReload{what, batch.first};
    // Without a release, Start reads the sources itself, meets the error and shows it.
    Restart(nullptr);
    return;
  }
  std::vector<std::string> lua_names;
  bool only_lua = true;
  for (const fs::path& file : batch.files) {
    std::optional<std::string> name = next->LuaName(file);
    // A file that the new release no longer knows, such as a module just removed, may still be
    // named by the previous one.
    if (!name && current_) name = current_->LuaName(file);
    if (!name) {
      // One file that is not a module's Lua source is enough to make the whole batch a restart.
      only_lua = false;
      break;
    }
    lua_names.push_back(*name);
  }
  // Set before the reload is tried, because ReloadInPlace clears it when a module or OnReload
  // fails.
  pending_ = PendingReload{what, batch.first};
  if (only_lua && ReloadInPlace(lua_names, next)) return;
  Restart(std::move(next));
}

// Returns false only while nothing has been changed, so the caller can still restart cleanly. Once
// current_ is replaced the answer is true, even if a module fails to load.
bool DevelopmentMode::ReloadInPlace(const std::vector<std::string>& lua_names,
                                    std::shared_ptr<const SourceRelease> next) {
  LuaHost* host = RunningHost();
  if (host == nullptr || !LastStartedRelease()) return false;
  lua::LuaState& state = *host->luaState();
  lua::LuaFunction on_reload = state.GetFunction("OnReload");
  if (!on_reload) return false;
  // Main.lua is run by the host, not required: a change to it restarts.
  if (std::find(lua_names.begin(), lua_names.end(), lua::LuaClient::kMainScript) != lua_names.end())
    return false;
  current_ = next;
  // Has to come before the require calls below, which would otherwise load the old sources.
  SecureAssetStore::ServeUnverified(next->manifest(), next);
  const std::set<std::string> changed(lua_names.begin(), lua_names.end());
  lua::LuaFunction require = state.GetFunction("require");
  // The modules loaded, and those whose last reload failed (no longer in
  // package.loaded, but still what the game had required).
  std::set<std::string> keys(unloaded_.begin(), unloaded_.end());
  for (std::string& key : LoadedModules(state.L())) keys.insert(std::move(key));
  for (const std::string& key : keys) {
    std::optional<std::string> file = LoadedFileName(key);
    if (!file || !changed.contains(*file)) continue;
    // Must precede require, which returns a module still in package.loaded without running its
    // file.
    host->Reload(key);
    try {
      require.Invoke(key);
      unloaded_.erase(key);
    } catch (const lua::LuaException& e) {
      unloaded_.insert(key);
      engine::Log::Error("[dev] reloading " + key + " failed: " + e.what());
      errors_->Show("reload of " + key, e.what(), e.traceback());
      // Not a reload to report as done: the error screen stays until a
      // save that loads.
      pending_.reset();
      return true;
    }
  }
  lua::ScriptEntry entry("OnReload");
  // A failed call drops pending_, so Poll neither logs nor counts this reload as done.
  if (!on_reload.Call(lua_names)) pending_.reset();
  return true;
}

void DevelopmentMode::Restart(std::shared_ptr<const SourceRelease> next) {
  // Kept even when there is no application yet; the first Start then picks it up.
  prepared_ = std::move(next);
  GameApplication* app = GameApplication::Instance();
  if (app == nullptr) return;
  // The UI the game made goes with it; start-up shows its own view.
  ui::Root::Instance().RemoveChildren(/*dispose=*/true);
  // Cleared here as well as in Start, so a Poll that comes before Start runs cannot take the old
  // program for the reloaded one.
  ForgetStartedRelease();
  app->RestartGame();
}

}  // namespace roomshell
