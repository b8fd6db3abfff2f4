#include "startup/startup_scene.h"

#include "app/builtin_ui_packages.h"
#include "app/game_application.h"
#include "engine/audio_source.h"
#include "engine/game_object.h"
#include "platform/platform_android.h"
#include "platform/sdk_call_back.h"
#include "startup/error_reporting.h"
#include "startup/ok_presser.h"
#include "startup/shell_services.h"
#include "startup/ver_check.h"

namespace roomshell {

StartupScene BuildStartupScene(const StartupSceneOptions& options) {
  RegisterBuiltinUiPackages();
  RegisterShellScriptApi();
  StartupScene scene;
  scene.host = engine::GameObject::Create(StartupScene::kHostObject);

  GameApplication::SceneSettings settings;
  settings.printLog = options.printLog;
  settings.musicSource = scene.host->AddComponent<engine::AudioSource>();
  settings.musicSource->set_loop(true);  // background music repeats
  settings.voiceSource = scene.host->AddComponent<engine::AudioSource>();
  scene.app = scene.host->AddComponent<GameApplication>(settings);
  // After the host, whose tasks carry the reports' upload.
  scene.host->AddComponent<CrashReportSetup>(options.crash);
  scene.host->AddComponent<ErrorReporting>(options.crash.service_url);
  scene.verCheck = scene.host->AddComponent<VerCheck>();
  // The host activity sends its messages (login result, share finished,
  // picked picture) to this object, where SDKCallBack receives them.
  scene.host->AddComponent<PlatformAndroid>();
  scene.host->AddComponent<SDKCallBack>();
  scene.okPresser = scene.host->AddComponent<OkPresser>(options.press_ok_after);
  return scene;
}

}  // namespace roomshell
