// roomshell: builds the engine from the command line (with a simulated phone
// when a device profile is given), sets up the start-up scene and runs
// frames until the program quits, is interrupted (SIGINT, SIGTERM) or
// reaches its run bound (or its desktop window, with --window, is closed).
// With --capture it keeps a picture of every changed screen. The last log
// line says which release runs, or the message start-up shows; the exit
// status is 0 only when the game started (2 for a bad command line or, with
// --window, no display).
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "crash/crash_reporter.h"
#include "desktop/desktop_window.h"
#include "desktop/hit_test.h"
#include "desktop/screen_capture.h"
#ifdef ROOMSHELL_DEV_MODE
#include "devmode/development_mode.h"
#endif
#include "engine/android_bridge.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/profiler.h"
#include "engine/time.h"
#include "host/device_profile.h"
#include "host/device_services.h"
#include "host/host_activity.h"
#include "host/microphone_input.h"
#include "lua/entry_trail.h"
#include "lua/script_budget.h"
#include "main/command_line.h"
#include "main/hang_watch.h"
#include "main/quit_guard.h"
#include "platform/platform_android.h"
#include "platform/sdk_call_back.h"
#include "startup/ok_presser.h"
#include "startup/secure_bootstrap.h"
#include "startup/shell_services.h"
#include "startup/startup_scene.h"
#include "startup/ver_check.h"
#include "ui/component.h"
#include "ui/root.h"
#include "ui/text_field.h"

namespace roomshell {
namespace {

#ifdef ROOMSHELL_DEV_MODE
constexpr bool kDevelopmentMode = true;
#else
constexpr bool kDevelopmentMode = false;
#endif

// What the run came to, in one line for the end of the log, and the exit
// status: 0 once the game has started, 3 when it has not (a message is
// shown, or start-up was still working), 130 when interrupted (SIGINT or
// SIGTERM; a stuck script's immediate exit is QuitGuard's, 130 or 143).
struct Outcome {
  int status = 3;
  std::string line;
};

Outcome Summarize() {
  Outcome outcome;
  const bool interrupted = QuitGuard::Signal() != 0;
  if (interrupted) outcome.status = 130;
  if (const auto& started = LastStartedRelease()) {
    if (!interrupted) outcome.status = 0;
    outcome.line = "roomshell runs release " + std::to_string(started->Sequence) + " (channel " +
                   started->ChannelUrl + ")";
    return outcome;
  }
  VerCheck* check = VerCheck::Instance();
  ui::Component* view = check != nullptr ? check->versionView() : nullptr;
  ui::Element* tip = view != nullptr ? view->GetChild("tex_tip") : nullptr;
  if (check != nullptr && check->IsOkShown() && tip != nullptr && tip->asTextField() != nullptr) {
    outcome.line = "roomshell shows: " + tip->asTextField()->text();
  } else {
    outcome.line = "roomshell has not started the game: start-up is still running";
  }
  return outcome;
}

// Why nothing can be written in the data folder, or none when a file can
// be made there. Start-up goes on regardless (a cached release may still
// run) and shows its own message where it needs to save; this says why.
std::optional<std::string> DataFolderProblem(const std::string& dir) {
  std::string probe = dir + "/.roomshell-write-check-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// Start-up is working: its view is up without a message to answer.
bool StartUpBusy() {
  VerCheck* check = VerCheck::Instance();
  return check != nullptr && check->versionView() != nullptr && !check->IsOkShown();
}

// Writes what the profiler recorded to `file`; a file that cannot be
// written is said in the log.
void WriteProfile(const std::string& file) {
  const engine::Profile profile = engine::Profiler::Stop();
  try {
    common::AtomicReplace(file, profile.ToSpeedscope("roomshell"));
    engine::Log::Info("[Profile] written to " + file + " (" +
                      std::to_string(profile.phases.size()) + " phase stacks, " +
                      std::to_string(profile.samples.size()) + " Lua stacks)");
  } catch (const std::exception& e) {
    engine::Log::Error("[Profile] cannot write " + file + ": " + e.what());
  }
}

int Run(CommandLine cl) {
  engine::Log::SetStderrLevel(cl.log_level);
  if (!cl.profile_file.empty()) engine::Profiler::Start();
  // The shell's own start, up to the first frame.
  std::optional<engine::ProfilePhase> starting;
  starting.emplace("start-up: the shell");
#ifdef ROOMSHELL_DEV_MODE
  if (!cl.dev_release.empty() && cl.data_dir.empty())
    cl.data_dir = DevelopmentMode::DefaultDataDir(cl.dev_release).string();
#endif
#ifdef ROOMSHELL_DEV_MODE
  // The development mode F12 reaches, while there is one.
  DevelopmentMode* inspector_target = nullptr;
#endif
  // The window comes before everything else, so that a run that cannot
  // show one stops before it starts or writes anything.
  std::unique_ptr<desktop::DesktopWindow> window;
  if (cl.window) {
    desktop::WindowOptions window_options;
    window_options.scale = cl.window_scale;
    // Enter in the window is Enter at the terminal.
#ifdef ROOMSHELL_DEV_MODE
    // F12 shows and hides development mode's inspector.
    window_options.on_f12 = [&inspector_target] {
      if (inspector_target != nullptr) inspector_target->ToggleInspector();
    };
#endif
    window_options.on_enter = [] {
      if (engine::Engine* engine = engine::Engine::TryCurrent()) {
        engine->SendMessage(StartupScene::kHostObject, OkPresser::kMessage, "");
      }
    };
    window = std::make_unique<desktop::DesktopWindow>(std::move(window_options));
  }
  // Then the crash reporter, so that a crash anywhere later leaves a
  // report.
  try {
    crash::CrashReporter::Install(cl.data_dir);
    // The Lua code the crashing thread was running, from the bridge's trail.
    crash::CrashReporter::AddSection("lua stack", [](crash::CrashReporter::Writer& out) {
      lua::EntryTrail::Write(
          [](void* to, const char* text, size_t n) {
            static_cast<crash::CrashReporter::Writer*>(to)->Put(text, n);
          },
          &out);
    });
  } catch (const std::exception& e) {
    engine::Log::Warning(std::string("[CrashReport] no crash reports: ") + e.what());
  }
  // Read before anything starts, so that a bad profile stops the program
  // with its own error.
  std::optional<host::DeviceProfile> device;
  if (!cl.device_file.empty()) device = host::DeviceProfile::Load(cl.device_file);
  // What its microphone hears (a WAV file is read now, for the same reason).
  if (device) host::InstallMicrophone(device->microphone);
  // Its screen, location services and runtime permissions.
  if (device) host::InstallDeviceServices(*device);
  // The wall time one call into the game's Lua may take.
  if (cl.script_budget)
    lua::ScriptBudget::SetDefaultSeconds(*cl.script_budget);
  else if (device && device->script_budget)
    lua::ScriptBudget::SetDefaultSeconds(*device->script_budget);
  StartupSceneOptions scene_options;
  scene_options.press_ok_after = cl.press_ok;
  if (device) scene_options.crash = {device->name, device->crash_report_url};

  std::optional<desktop::ScreenCapture> capture;
  if (!cl.capture_dir.empty()) capture.emplace(cl.capture_dir, cl.capture_rate);

  Outcome outcome;
  {
    engine::EngineOptions options;
    options.installed_data_path = cl.install_dir;
    options.persistent_data_path = cl.data_dir;
    options.extra_ca_file = cl.ca_file;
    options.manual_clock = cl.virtual_time;
    engine::Engine engine(std::move(options));
    // Between frames the window waits for its input instead of sleeping.
    if (window) engine.clock().SetWaiter([&](auto due) { window->WaitUntil(due); });
    if (std::optional<std::string> problem = DataFolderProblem(cl.data_dir)) {
      engine::Log::Warning("[roomshell] the data folder " + cl.data_dir +
                           " cannot be written: " + *problem);
    }

    // Without a profile there is no activity: the Android bridge gives its
    // fallbacks, as on a desktop.
    if (device) host::HostActivity::Install(std::move(*device));
    // The one set of the shell's services, handed to the application host
    // and the start-up flow before the scene exists: StartGame, at the end
    // of the bootstrap, adds the Lua host that runs the release's
    // "Main.lua"; the network runtime and Hotupdate's script members come
    // with it.
    InstallShellServices();
#ifdef ROOMSHELL_DEV_MODE
    // In place of the secure bootstrap: the release's sources, unverified.
    std::unique_ptr<DevelopmentMode> dev;
    if (!cl.dev_release.empty()) dev = std::make_unique<DevelopmentMode>(cl.dev_release);
    inspector_target = dev.get();
    struct Forget {
      DevelopmentMode*& target;
      ~Forget() { target = nullptr; }
    } forget{inspector_target};
#endif
    StartupScene scene = BuildStartupScene(scene_options);
    if (!scene.host->GetComponent<PlatformAndroid>()) scene.host->AddComponent<PlatformAndroid>();
    if (!scene.host->GetComponent<SDKCallBack>()) scene.host->AddComponent<SDKCallBack>();
    // Enter at the terminal clicks the shown OK; stops before the engine goes.
    TerminalInput terminal(StartupScene::kHostObject);

    engine::Log::Info("roomshell started (installed data: " + cl.install_dir +
                      ", persistent data: " + cl.data_dir + ")");
    // A stuck script does not keep the program from quitting.
    QuitGuard guard(
        cl.virtual_time ? std::nullopt : cl.seconds,
        window ? std::function<bool()>([&window] { return window->PollClose(); }) : nullptr);
    starting.reset();
    // A frame that takes too long leaves a hang report.
    HangWatch hangs;
    engine.RunUntil(
        [&] {
          guard.FrameBegan();
          hangs.FrameBegan();
          if (QuitGuard::Signal() != 0) return true;
          // What the last frame drew, shown and kept; the window's input
          // before the next frame.
          if (capture) capture->Poll();
#ifdef ROOMSHELL_DEV_MODE
          if (dev) {
            // What the inspector outlines: the element under the pointer.
            if (window && dev->inspecting()) {
              if (auto at = window->PointerInRoot())
                dev->SetPointed(desktop::ElementAt(ui::Root::Instance(), at->first, at->second));
            }
            dev->Poll();
          }
#endif
          if (window) {
            window->Update();
            if (window->closeRequested()) return true;
          }
          if (cl.frames && engine::Time::frameCount() >= *cl.frames) return true;
          if (cl.seconds && engine::Time::realtimeSinceStartup() >= *cl.seconds) return true;
          // Virtual frames would otherwise outrun the threads start-up waits
          // for (transfers, hashing, decryption) and end a bounded run before
          // it could start; while it works they go no faster than 1000 a
          // second.
          if (cl.virtual_time && StartUpBusy())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return false;
        },
        INT64_MAX);
    guard.LoopEnded();
    if (capture) capture->Flush();
    outcome = Summarize();
    engine.Quit();
    engine::Log::Info("roomshell stopped after " + std::to_string(engine::Time::frameCount()) +
                      " frames");
  }
  engine::AndroidBridge::Reset();
  if (!cl.profile_file.empty()) WriteProfile(cl.profile_file);
  // Last, after everything the scene's teardown logs.
  engine::Log::Info(outcome.line);
  return outcome.status;
}

}  // namespace

int Main(int argc, char** argv) {
  auto parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), kDevelopmentMode);
  if (parsed.options.help) {
    std::fputs(CommandLineHelp(kDevelopmentMode).c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "roomshell: %s\n%s", parsed.error.c_str(),
                 CommandLineHelp(kDevelopmentMode).c_str());
    return 2;
  }
  QuitGuard::InstallSignalHandlers();
  try {
    ResolveFolders(parsed.options);
    return Run(parsed.options);
  } catch (const desktop::NoDisplayError& e) {
    std::fprintf(stderr, "roomshell: no display: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roomshell: %s: %s\n", common::ErrorTypeName(e).c_str(), e.what());
    return 1;
  }
}

}  // namespace roomshell

int main(int argc, char** argv) { return roomshell::Main(argc, argv); }
