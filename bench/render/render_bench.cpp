// Drawing figures: a full redraw of the sample game's room at 1280 x 720, a
// frame in which nothing changed, and the CPU roomshell uses while its
// screen stands still at 60 frames per second.
//
//   taskset -c 0 render_bench --benchmark_filter=FullRedraw
//   render_bench --benchmark_filter=UnchangedFrame
//   render_bench --benchmark_filter=IdleRoomshell
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "engine/screen.h"
#include "engine/texture.h"
#include "render/ui_renderer.h"
#include "tests/support/temp_dir.h"
#include "ui/component.h"
#include "ui/list.h"
#include "ui/package.h"
#include "ui/root.h"
#include "ui/text_field.h"
#include "ui/toolkit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kAssets = fs::path(SAMPLE_GAME_DIR) / "modules/embed/assets";

// The room as the sample game shows it: the Room package from the game's
// own assets (the table texture read from its file), the members on their
// seats and a chat list longer than the list.
std::shared_ptr<ui::Component> BuildRoom() {
  ui::Package::SetImageLoader(
      [](const std::string& path) -> std::shared_ptr<const engine::Texture> {
        const std::string prefix = "base/embed/";
        if (!path.starts_with(prefix)) return nullptr;
        std::string bytes = common::ReadFile(kAssets / path.substr(prefix.size()));
        auto texture = std::make_shared<engine::Texture>(1, 1);
        if (!texture->LoadImage(common::AsBytes(bytes))) return nullptr;
        return texture;
      });
  ui::Package::AddPackage("base/embed/ui/Room", common::ReadFile(kAssets / "ui/Room_fui.bytes"));
  auto room =
      std::dynamic_pointer_cast<ui::Component>(ui::Package::CreateObjectFromURL("ui://Room/Main"));
  room->MakeFullScreen();
  ui::Root::Instance().AddChild(room);
  auto set = [&](const char* name, const char* text) {
    room->GetChild(name)->asTextField()->set_text(text);
  };
  set("tex_room", "房间 1001");
  set("tex_members", "在座：ann、bob");
  set("tex_input", "今晚再来一局？");
  room->GetChild("seat0")->asCom()->GetChild("name")->asTextField()->set_text("ann");
  room->GetChild("seat1")->asCom()->GetChild("name")->asTextField()->set_text("bob");
  ui::List* chat = room->GetChild("list_chat")->asList();
  const char* lines[] = {
      "bob 进入了房间",   "ann：大家好！我是 ann",        "bob：大家好！我是 bob",
      "ann 发来一条语音", "bob：Shall we roll the dice?", "ann：好的，马上开始"};
  for (const char* line : lines) {
    chat->AddItemFromPool()->asCom()->GetChild("n0")->asTextField()->set_text(line);
  }
  chat->SetScrollOffset(chat->contentHeight());
  return room;
}

void BM_FullRedrawRoom(benchmark::State& state) {
  engine::Screen::Configure(1280, 720, engine::ScreenOrientation::LandscapeLeft);
  auto room = BuildRoom();
  render::UiRenderer renderer;
  renderer.Render();  // fonts and the table's picture are loaded once
  for (auto _ : state) renderer.Render();
  state.counters["draws"] = static_cast<double>(renderer.drawCount());
  ui::Toolkit::Reset();
  engine::Screen::Reset();
}
BENCHMARK(BM_FullRedrawRoom)->Unit(benchmark::kMillisecond);

// An empty screen: clearing and the copy into the framebuffer, the part of
// every redraw that does not depend on what is shown.
void BM_FullRedrawEmpty(benchmark::State& state) {
  engine::Screen::Configure(1280, 720, engine::ScreenOrientation::LandscapeLeft);
  render::UiRenderer renderer;
  for (auto _ : state) renderer.Render();
  engine::Screen::Reset();
}
BENCHMARK(BM_FullRedrawEmpty)->Unit(benchmark::kMillisecond);

// A frame whose screen did not change: RenderIfChanged only compares.
void BM_UnchangedFrame(benchmark::State& state) {
  engine::Screen::Configure(1280, 720, engine::ScreenOrientation::LandscapeLeft);
  auto room = BuildRoom();
  render::UiRenderer renderer;
  renderer.RenderIfChanged();
  const std::uint64_t draws = renderer.drawCount();
  const std::uint64_t version = engine::Screen::FramebufferVersion();
  for (auto _ : state) benchmark::DoNotOptimize(renderer.RenderIfChanged());
  state.counters["draws"] = static_cast<double>(renderer.drawCount() - draws);
  state.counters["framebuffer_changes"] =
      static_cast<double>(engine::Screen::FramebufferVersion() - version);
  ui::Toolkit::Reset();
  engine::Screen::Reset();
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kNanosecond);

// User plus system CPU seconds of a process, from /proc.
double CpuSeconds(pid_t pid) {
  std::string text(4096, '\0');
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 3.. follow the command name; utime and stime are fields 14, 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// roomshell at 60 fps with a screen that does not change: without a
// release it shows the start-up message and waits for OK. The first
// seconds (start-up, the first drawings) are left out of the window.
void BM_IdleRoomshellCpu(benchmark::State& state) {
  engine_test::TempDir dir;
  const double window = static_cast<double>(state.range(0));
  std::vector<std::string> args = {ROOMSHELL_PATH,
                                   "--data-dir",
                                   (dir.path() / "data").string(),
                                   "--install-dir",
                                   (dir.path() / "install").string(),
                                   "--seconds",
                                   std::to_string(static_cast<int>(window) + 10),
                                   "--log-level",
                                   "warning"};
  double cpu = 0;
  for (auto _ : state) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start roomshell");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpu0 = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    double cpu1 = CpuSeconds(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    cpu += cpu1 - cpu0;
  }
  state.counters["cpu_percent_of_core"] =
      100.0 * cpu / (window * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_IdleRoomshellCpu)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
