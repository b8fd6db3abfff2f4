// ProcessSettings: the process-wide settings the application host applies
// on awake and start (screen sleep, frame rate, background running,
// multi-touch, full screen). The headless engine has no screen or input of
// its own, so the settings are kept here for whatever presents the
// application (the engine's screen and the host activity read them); the
// frame rate is applied to the engine's clock where it can be.
#pragma once

namespace roomshell {

struct ProcessSettings {
  static constexpr int kNeverSleep = -1;
  static constexpr int kSystemSetting = -2;

  int sleepTimeout = kSystemSetting;
  int targetFrameRate = -1;
  bool runInBackground = false;
  bool multiTouchEnabled = true;
  bool fullScreen = true;

  static ProcessSettings& Current();
};

}  // namespace roomshell
