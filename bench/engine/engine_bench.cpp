// Engine figures: CPU use of the idle frame loop, the cost of stepping many
// waiting tasks, and a large download to file next to `curl -o`.
//
//   engine_bench --benchmark_filter=IdleFrameLoop
//   engine_bench --benchmark_filter=WaitingTasks
//   engine_bench --benchmark_filter=Download
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/task.h"
#include "engine/web_request.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program; CurlDownload passes it on so that curl runs with
// this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the CPU time of all threads of the process, so work off the main thread is included and
// the ratio to wall time can pass 100 percent.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

engine::EngineOptions Options(const engine_test::TempDir& dir, bool manual) {
  engine::EngineOptions options;
  options.persistent_data_path = dir.path() / "data";
  options.installed_data_path = dir.path() / "install";
  options.manual_clock = manual;
  return options;
}

class Idle : public engine::Component {
 public:
  void Update() override { ++updates; }
  int64_t updates = 0;
};

// The real clock at 60 frames per second with a small idle scene.
void BM_IdleFrameLoopCpu(benchmark::State& state) {
  // Declared before the engine and so destroyed after it: the engine's data paths lie inside this
  // directory.
  engine_test::TempDir dir;
  engine::Engine engine(Options(dir, false));
  for (int i = 0; i < 8; ++i) engine::GameObject::Create("idle")->AddComponent<Idle>();
  const int64_t frames = state.range(0);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double cpu0 = ProcessCpuSeconds();
    auto wall0 = Clock::now();
    engine.RunFrames(frames);
    cpu += ProcessCpuSeconds() - cpu0;
    wall += Seconds(Clock::now() - wall0);
  }
  // 300 frames at 60 per second take about 5 s of wall time; 0.1 s of CPU time in them gives 2
  // percent.
  state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
  state.counters["fps"] = static_cast<double>(frames * state.iterations()) / wall;
}
BENCHMARK(BM_IdleFrameLoopCpu)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

// Never finishes, so the number of tasks stays constant however many steps are measured.
engine::Task EveryFrame() {
  while (true) co_yield engine::NextFrame{};
}

// 1e9 seconds is more than 31 years of engine time, so the task stays waiting for the whole run.
engine::Task LongTimer() { co_yield engine::WaitForSeconds{1e9}; }

// One Step of the manual clock with N tasks that all resume every frame
// (range 1 = 0) or all wait on timers that do not expire (range 1 = 1).
void BM_StepWaitingTasks(benchmark::State& state) {
  engine_test::TempDir dir;
  engine::Engine engine(Options(dir, true));
  auto host = engine::GameObject::Create("host")->AddComponent<Idle>();
  const bool timers = state.range(1) == 1;
  for (int64_t i = 0; i < state.range(0); ++i) {
    host->StartCoroutine(timers ? LongTimer() : EveryFrame());
  }
  for (auto _ : state) engine.Step();
  state.counters["tasks"] = static_cast<double>(engine.scheduler().running());
  // An inverted rate: elapsed time divided by tasks times iterations. With 10,000 tasks, a step of
  // 1 ms comes to 100 ns per task.
  state.counters["per_task_ns"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StepWaitingTasks)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->ArgNames({"tasks", "timers"})
    ->Unit(benchmark::kMicrosecond);

// Returns the wall time of one curl run, process start included, or -1 when curl cannot be started
// or exits with an error. Called without its fail option, curl exits with 0 even for an HTTP error
// page, so the caller also compares the file size.
double CurlDownload(const std::string& url, const std::filesystem::path& out) {
  // A named copy, since argv needs a writable char pointer that stays valid through the spawn.
  std::string target = out.string();
  std::vector<char*> argv = {const_cast<char*>("curl"),      const_cast<char*>("-s"),
                             const_cast<char*>("-o"),        target.data(),
                             const_cast<char*>(url.c_str()), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Seconds(Clock::now() - t0);
}

// A download streamed to a file on the real clock, frames running
// meanwhile; `curl -o` fetches the same URL from the same server afterwards.
void BM_DownloadToFile(benchmark::State& state) {
  // The argument is in MiB: 192 << 20 is 201,326,592 bytes.
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  static const std::string block(1 << 20, 'r');
  engine_test::LoopbackServer<> server;
  server.server().Get("/big", [size](const httplib::Request&, httplib::Response& res) {
    // The server library calls the provider until size bytes are sent. The body is one repeated
    // byte, so the offset can be ignored; each call writes at most the 1 MiB of block.
    res.set_content_provider(size, "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  server.Start();
  const std::string url = server.Url("/big");

  engine_test::TempDir dir;
  engine::Log::SetStderrLevel(engine::LogLevel::Warning);
  double engine_seconds = 0, curl_seconds = 0, longest_frame = 0, longest_step = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto file = dir.path() / "engine.part";
    {
      // The engine lives in an inner scope so that it is gone before curl starts and its frames
      // take no time from the curl run.
      engine::Engine engine(Options(dir, false));
      auto request = engine::WebRequest::Get(url);
      request->SetDownloadFile(file, true);
      auto t0 = Clock::now();
      request->Send();
      auto last_frame = Clock::now();
      while (!request->isDone()) {
        auto frame_start = Clock::now();
        // Measured from one frame start to the next, waiting included, whereas longest_step covers
        // the Step call alone.
        longest_frame = std::max(longest_frame, Seconds(frame_start - last_frame));
        last_frame = frame_start;
        engine.Step();
        longest_step = std::max(longest_step, Seconds(Clock::now() - frame_start));
        // isDone is checked again only after this wait, so the engine's time includes the rest of
        // the frame in which the download ended.
        engine.clock().WaitForNextFrame();
      }
      engine_seconds += Seconds(Clock::now() - t0);
      // file_size throws for a missing file, so it is reached only after a successful request.
      // Once false, ok stays false for the remaining iterations.
      ok = ok && request->result() == engine::WebRequest::Result::Success &&
           std::filesystem::file_size(file) == size;
    }
    std::filesystem::remove(file);
    const auto curl_file = dir.path() / "curl.out";
    double c = CurlDownload(url, curl_file);
    // A result of -1 ends the check before file_size looks for a file that curl may not have
    // written.
    ok = ok && c > 0 && std::filesystem::file_size(curl_file) == size;
    curl_seconds += c;
    std::filesystem::remove(curl_file);
  }
  if (!ok) state.SkipWithError("a download failed");
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(size >> 20);
  // Three iterations of 192 MiB in 1.5 s in total give 384 MiB per second.
  state.counters["engine_MiB_per_s"] = mib * n / engine_seconds;
  state.counters["curl_MiB_per_s"] = mib * n / curl_seconds;
  // A ratio of times, not of speeds: above 1, the engine took longer than curl.
  state.counters["engine_over_curl"] = engine_seconds / curl_seconds;
  state.counters["longest_frame_ms"] = longest_frame * 1e3;
  state.counters["longest_step_ms"] = longest_step * 1e3;
}
BENCHMARK(BM_DownloadToFile)->Arg(192)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
