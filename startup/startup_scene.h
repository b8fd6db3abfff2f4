// BuildStartupScene: the scene the client starts with: one scene object
// "GameApplication" carrying the music and voice audio sources, the
// application host GameApplication, the crash-reporting SDK's setup (which
// removes itself on awake), the error and hang reports (ErrorReporting), the
// start-up flow VerCheck and the OK presser, with the application's
// built-in UI packages registered. The engine's next frame starts it: the version view appears and
// CheckNet runs. Needs a live engine.
#pragma once

#include <memory>
#include <optional>

#include "startup/crash_report_setup.h"

namespace engine {
class GameObject;
}

namespace roomshell {

class GameApplication;
class OkPresser;
class VerCheck;
struct StartupSceneOptions {
  bool printLog = false;
  // Click a shown OK after this many seconds.
  std::optional<double> press_ok_after;
  // For the crash-reporting SDK's setup component.
  CrashReportSettings crash = {};
};

struct StartupScene {
  static constexpr const char* kHostObject = "GameApplication";

  std::shared_ptr<engine::GameObject> host;
  std::shared_ptr<GameApplication> app;
  std::shared_ptr<VerCheck> verCheck;
  std::shared_ptr<OkPresser> okPresser;
};

StartupScene BuildStartupScene(const StartupSceneOptions& options = {});

}  // namespace roomshell
