// DevelopmentMode: roomshell --dev RELEASE.json. It takes the place of the
// secure bootstrap as start-up's work: every start (and every restart) reads
// the release's module sources afresh (SourceRelease) and serves them to the
// store unverified, prepares the base modules' asset configuration and
// starts the game, as a verified release starts. Nothing of it is written
// into the secure store: no package cache, no release.signed.
//
// It watches the sources (SourceWatcher). A saved change restarts the game
// in the same process and window: the UI the game left under the root is
// disposed and GameApplication::RestartGame runs start-up again. When only
// Lua files of modules changed and the running program defines a global
// OnReload, the changed modules are instead loaded again in the live Lua
// state (their package.loaded entries replaced by a fresh require) and
// OnReload(files) is called with the changed names ("game/title.lua"), so
// the game keeps its state. Either way the log says
// "[dev] reloaded after <file> in N ms", N from the first event of the save
// to the end of the first frame of the reloaded game.
//
// It draws over the game (render::SetOverlay) a "DEV" badge in the top
// right corner, the inspector (DevInspector, F12 in the window) and the
// error screen (DevErrorScreen): every uncaught Lua
// error (lua::ScriptErrorSink: Main, Update, UI handlers, network
// listeners, coroutines, timers) and every start or reload that fails shows
// there, until the next reload that succeeds. A production run logs the
// same errors and shows nothing.
//
// Reachable only from the command line: main makes it for --dev, and a
// build configured with -DROOMSHELL_DEV_MODE=OFF has no --dev at all.
// Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devmode/error_screen.h"
#include "devmode/inspector.h"
#include "devmode/source_release.h"
#include "devmode/source_watcher.h"
#include "engine/task.h"
#include "lua/script_error_sink.h"

// (ui::Component and ui::TextField come declared with the error screen.)
namespace roomshell {

class VerCheck;

class DevelopmentMode {
 public:
  static constexpr const char* kBadgeText = "DEV";

  // Installs itself as start-up's work and starts watching the sources of
  // `description`. Throws IOException when the sources cannot be watched.
  explicit DevelopmentMode(std::filesystem::path description);
  ~DevelopmentMode();
  DevelopmentMode(const DevelopmentMode&) = delete;
  DevelopmentMode& operator=(const DevelopmentMode&) = delete;

  // The folder development runs keep their data in when no --data-dir is
  // given: ".roomshell-dev" beside the description.
  static std::filesystem::path DefaultDataDir(const std::filesystem::path& description);

  // Once a frame, after it: takes a finished batch of saved changes and
  // reloads; logs when a reload has shown its first frame.
  void Poll();

  // The inspector (F12 in the window): shown or hidden; the element under
  // the pointer, for the inspector to outline (null: none), before Poll.
  void ToggleInspector();
  bool inspecting() const;
  void SetPointed(ui::Element* element) { pointed_ = element; }

  // How many reloads have finished (for tests).
  int reloads() const { return reloads_; }
  const DevErrorScreen& errorScreen() const { return *errors_; }

 private:
  engine::Task Start(VerCheck& check);
  void Reload(const SourceWatcher::Batch& batch);
  // True when the batch was applied in the live Lua state.
  bool ReloadInPlace(const std::vector<std::string>& lua_names,
                     std::shared_ptr<const SourceRelease> next);
  void Restart(std::shared_ptr<const SourceRelease> next);
  void FollowRootSize();

  std::filesystem::path description_;
  SourceWatcher watcher_;
  std::shared_ptr<const SourceRelease> current_;
  // A release read for a reload, for the start-up it triggers.
  std::shared_ptr<const SourceRelease> prepared_;
  std::shared_ptr<ui::Component> overlay_;
  std::shared_ptr<ui::TextField> badge_;
  std::unique_ptr<DevErrorScreen> errors_;
  std::unique_ptr<DevInspector> inspector_;
  ui::Element* pointed_ = nullptr;  // for this frame only
  // Every uncaught Lua error shows on the error screen.
  lua::ScriptErrorSink::Subscription subscription_;
  struct PendingReload {
    std::string what;  // the changed file(s), as the log names them
    SourceWatcher::Clock::time_point since;
  };
  std::optional<PendingReload> pending_;
  // Modules of the running program whose reload failed.
  std::set<std::string> unloaded_;
  int reloads_ = 0;
};

}  // namespace roomshell
