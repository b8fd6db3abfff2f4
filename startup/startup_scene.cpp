#include "startup/startup_scene.h"

#include "app/builtin_ui_packages.h"
#include "app/game_application.h"
#include "engine/audio_source.h"
#include "engine/game_object.h"
#include "startup/ok_presser.h"
#include "startup/ver_check.h"

StartupScene BuildStartupScene(const StartupSceneOptions& options) {
  RegisterBuiltinUiPackages();
  StartupScene scene;
  scene.host = engine::GameObject::Create(StartupScene::kHostObject);

  GameApplication::SceneSettings settings;
  settings.printLog = options.printLog;
  settings.musicSource = scene.host->AddComponent<engine::AudioSource>();
  settings.musicSource->set_loop(true);  // background music repeats
  settings.voiceSource = scene.host->AddComponent<engine::AudioSource>();
  scene.app = scene.host->AddComponent<GameApplication>(settings);
  scene.verCheck = scene.host->AddComponent<VerCheck>();
  // The Android bridge (PlatformAndroid) and the login callback receiver
  // (SDKCallBack) join this object when their subsystem wires them in.
  scene.okPresser = scene.host->AddComponent<OkPresser>(options.press_ok_after);
  return scene;
}
