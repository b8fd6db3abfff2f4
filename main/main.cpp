// roomshell: builds the engine from the command line, sets up the start-up
// scene and runs frames until the program quits, is interrupted (SIGINT,
// SIGTERM) or reaches its run bound.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/time.h"
#include "main/command_line.h"
#include "startup/ok_presser.h"
#include "startup/startup_scene.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnSignal(int) { g_interrupted = 1; }

int Run(const CommandLine& cl) {
  engine::Log::SetStderrLevel(cl.log_level);
  engine::EngineOptions options;
  options.installed_data_path = cl.install_dir;
  options.persistent_data_path = cl.data_dir;
  options.extra_ca_file = cl.ca_file;
  options.manual_clock = cl.virtual_time;
  engine::Engine engine(std::move(options));

  StartupSceneOptions scene_options;
  scene_options.press_ok_after = cl.press_ok;
  BuildStartupScene(scene_options);
  // Enter at the terminal clicks the shown OK; stops before the engine goes.
  TerminalInput terminal(StartupScene::kHostObject);

  engine::Log::Info("roomshell started (installed data: " + cl.install_dir +
                    ", persistent data: " + cl.data_dir + ")");
  engine.RunUntil(
      [&] {
        if (g_interrupted) return true;
        if (cl.frames && engine::Time::frameCount() >= *cl.frames) return true;
        return cl.seconds && engine::Time::realtimeSinceStartup() >= *cl.seconds;
      },
      INT64_MAX);
  engine.Quit();
  engine::Log::Info("roomshell stopped after " + std::to_string(engine::Time::frameCount()) +
                    " frames");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.options.help) {
    std::fputs(CommandLineHelp().c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "roomshell: %s\n%s", parsed.error.c_str(), CommandLineHelp().c_str());
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  try {
    return Run(parsed.options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roomshell: %s: %s\n", common::ErrorTypeName(e).c_str(), e.what());
    return 1;
  }
}
