// EnsureModule of a cached 192 MiB package, timed against the OpenSSL
// command line doing the same three checks on the same bytes in the same run
// (SHA-256 of the package, the HMAC over its header and ciphertext, AES-256-
// CBC decryption of its ciphertext), with the peak memory of the store's
// work and its longest frame; the longest frame while a 192 MiB package is
// downloaded from an HTTPS channel on loopback, verified and cached, and
// while a cached module of 65,535 files is registered; and ReadResource of
// 1 MiB from a resident package against a plain memcpy of 1 MiB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/atomic_file.h"
#include "engine/component.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/task.h"
#include "resources/secure_asset_store.h"
#include "secure/secure_release_crypto.h"
#include "tests/support/https_channel.h"
#include "tools/release/package_writer.h"
#include "tools/release/release_keys.h"

namespace roomshell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const release::ReleaseKeys& Keys() {
  static const release::ReleaseKeys keys = release::ReleaseKeys::Load(ROOMSHELL_RELEASE_KEY_FILE);
  return keys;
}

// Resident set and its peak, in bytes, from /proc/self/status.
int64_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
  return 0;
}

// Starts a new peak-RSS measurement (Linux: writing 5 to clear_refs).
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The CPU time all of the process's threads have used, user and system.
std::pair<double, double> ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double TimeCommand(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return Seconds(Clock::now() - start);
}

std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<engine::Engine> engine;
  std::shared_ptr<engine::GameObject> scene;
  std::shared_ptr<engine::Component> runner;
  std::shared_ptr<SecureReleaseManifest> manifest;
  fs::path package_file, body_file, cipher_file;
  std::string iv_hex;
  int64_t package_size = 0;
  common::Bytes packaged;
  // The main thread's CPU time in its busiest frame of the last Ensure: the
  // frame's own work, without the time a loaded machine kept it waiting.
  double longest_cpu = 0;

  static constexpr const char* kName = "extend/big/blob";
  // The largest blob whose package is exactly MaxPackageSize bytes: 64 bytes
  // of header and tag, one block of padding, the pack's one-entry table.
  static constexpr int64_t kLargestBlob =
      SecureReleaseCrypto::MaxPackageSize - 64 - 16 - (4 + 15 + 10);

  // A module holding one resource of `blob_size` bytes, in the cache
  // directory; with `openssl_inputs` also the regions the command line is
  // given.
  Fixture(int64_t blob_size, bool openssl_inputs, int files = 1) {
    dir = fs::temp_directory_path() / ("roomshell-store-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    engine::Log::SetStderrLevel(engine::LogLevel::Error);
    engine::EngineOptions options;
    options.persistent_data_path = dir / "data";
    options.installed_data_path = dir / "install";
    options.manual_clock = true;
    engine = std::make_unique<engine::Engine>(options);
    scene = engine::GameObject::Create("bench");
    runner = scene->AddComponent<engine::Component>();

    const std::string name = kName;
    const int64_t data = blob_size;
    manifest = std::make_shared<SecureReleaseManifest>();
    manifest->Platform = "Android";
    manifest->ChannelUrl = "https://127.0.0.1:1/none";
    {
      std::vector<release::PackEntry> entries;
      if (files == 1) {
        common::Bytes blob(static_cast<size_t>(data));
        for (size_t i = 0; i < blob.size(); ++i)
          blob[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
        entries.push_back({name, std::move(blob)});
      } else {
        for (int i = 0; i < files; ++i)
          entries.push_back(
              {name + "/" + std::to_string(i), common::Bytes(16, static_cast<uint8_t>(i))});
      }
      common::Bytes package = release::EncryptPackage(release::WritePack(entries), Keys());
      packaged = package;
      package_size = static_cast<int64_t>(package.size());
      SecureReleaseManifest::Module module;
      module.Path = "extend/big";
      module.Version = "1.0.0";
      module.Sha256 = SecureReleaseCrypto::Hash(package);
      module.Url = "Android/" + module.Sha256 + ".enc";
      module.Size = static_cast<int32_t>(package.size());
      manifest->Modules[module.Path] = module;
      SecureAssetStore::Configure(manifest);
      package_file = SecureAssetStore::CacheRoot() + module.Sha256 + ".enc";
      common::AtomicReplace(package_file, common::AsText(package));
      if (openssl_inputs) {
        body_file = dir / "body";
        cipher_file = dir / "cipher";
        std::span<const uint8_t> p(package);
        common::AtomicReplace(body_file, common::AsText(p.subspan(0, p.size() - 32)));
        common::AtomicReplace(cipher_file, common::AsText(p.subspan(32, p.size() - 64)));
        iv_hex = Hex(p.subspan(16, 16));
      }
    }
  }

  ~Fixture() {
    SecureAssetStore::Configure(nullptr);
    runner.reset();
    scene.reset();
    engine.reset();
    fs::remove_all(dir);
  }

  // One EnsureModule (from the cache, if the package is there); returns the
  // longest frame in seconds.
  double Ensure() {
    longest_cpu = 0;
    SecureAssetStore::Configure(manifest);
    bool done = false;
    runner->StartCoroutine(SecureAssetStore::EnsureModule(
        "extend/big", nullptr, [&](const std::optional<std::string>& message) {
          if (message) std::fprintf(stderr, "EnsureModule: %s\n", message->c_str());
          done = true;
        }));
    double longest = 0;
    while (!done) {
      auto start = Clock::now();
      const double cpu_start = ThreadCpuSeconds();
      engine->Step();
      longest = std::max(longest, Seconds(Clock::now() - start));
      longest_cpu = std::max(longest_cpu, ThreadCpuSeconds() - cpu_start);
    }
    return longest;
  }

  double OpenSslSum() const {
    std::string q = " >/dev/null 2>&1";
    return TimeCommand("openssl dgst -sha256 " + package_file.string() + q) +
           TimeCommand("openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
                       Hex(Keys().authentication_key) + " " + body_file.string() + q) +
           TimeCommand("openssl enc -d -aes-256-cbc -K " + Hex(Keys().encryption_key) + " -iv " +
                       iv_hex + " -in " + cipher_file.string() + " -out /dev/null" + q);
  }
};

// The HTTPS channel in a child process, as a real one runs elsewhere: a
// server in the client's own process would stall the client's threads with
// its own handling of a 192 MiB answer (they would share one address space).
class ChannelProcess {
 public:
  ChannelProcess(const fs::path& dir, const std::string& path, const common::Bytes& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      store_test::HttpsChannel channel(dir);
      channel.Put(path, body);
      const std::string ready = channel.url() + "\n" + channel.ca_file() + "\n";
      if (::write(fds[1], ready.data(), ready.size()) != static_cast<ssize_t>(ready.size()))
        _exit(1);
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fds[0]);
    const size_t line = text.find('\n');
    if (line == std::string::npos) throw std::runtime_error("the channel did not start");
    url_ = text.substr(0, line);
    ca_file_ = text.substr(line + 1, text.size() - line - 2);
  }
  ~ChannelProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChannelProcess(const ChannelProcess&) = delete;
  ChannelProcess& operator=(const ChannelProcess&) = delete;
  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  pid_t pid_ = -1;
  std::string url_, ca_file_;
};

void BM_EnsureModuleCached192MiB(benchmark::State& state) {
  Fixture f(Fixture::kLargestBlob, /*openssl_inputs=*/true);
  double store = 0, openssl = 0, longest = 0, peak = 0, user = 0, system = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    SecureAssetStore::Configure(f.manifest);  // drop the previous plaintext first
    int64_t base = StatusBytes("VmRSS:");
    ResetPeak();
    const auto cpu_start = ProcessCpuSeconds();
    auto start = Clock::now();
    longest = std::max(longest, f.Ensure());
    double seconds = Seconds(Clock::now() - start);
    const auto cpu_end = ProcessCpuSeconds();
    user += cpu_end.first - cpu_start.first;
    system += cpu_end.second - cpu_start.second;
    peak = std::max(peak, static_cast<double>(StatusBytes("VmHWM:") - base));
    state.SetIterationTime(seconds);
    store += seconds;
    state.PauseTiming();
    openssl += f.OpenSslSum();
    state.ResumeTiming();
    ++runs;
  }
  state.counters["store_s"] = store / runs;
  // The CPU the store's threads used (the main thread's idle frames
  // included): steady while store_s moves means the threads waited for
  // cores; system time is mostly the first touch of the two buffers' pages.
  state.counters["store_user_s"] = user / runs;
  state.counters["store_sys_s"] = system / runs;
  state.counters["openssl_sum_s"] = openssl / runs;
  state.counters["ratio"] = store / openssl;
  state.counters["peak_x_package"] = peak / static_cast<double>(f.package_size);
  state.counters["longest_frame_ms"] = longest * 1000;
  state.SetBytesProcessed(runs * f.package_size);
}
BENCHMARK(BM_EnsureModuleCached192MiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The client's frames while the largest package is downloaded from the
// channel, verified and cached: every frame of it, the longest reported.
void BM_ChannelDownload192MiBLongestFrame(benchmark::State& state) {
  Fixture f(Fixture::kLargestBlob, /*openssl_inputs=*/false);
  const SecureReleaseManifest::Module module = f.manifest->Modules.begin()->second;
  ChannelProcess channel(f.dir / "tls", module.Url, f.packaged);
  f.packaged.clear();
  f.packaged.shrink_to_fit();
  f.manifest->ChannelUrl = channel.url();
  // The engine goes first so that the channel has no connection to wait for.
  f.runner.reset();
  f.scene.reset();
  f.engine.reset();
  engine::EngineOptions options;
  options.persistent_data_path = f.dir / "data";
  options.installed_data_path = f.dir / "install";
  options.manual_clock = true;
  options.extra_ca_file = channel.ca_file();
  f.engine = std::make_unique<engine::Engine>(options);
  f.scene = engine::GameObject::Create("bench");
  f.runner = f.scene->AddComponent<engine::Component>();
  double longest = 0, longest_cpu = 0, total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SecureAssetStore::Configure(f.manifest);  // drops the previous plaintext unmeasured
    fs::remove(f.package_file);
    state.ResumeTiming();
    auto start = Clock::now();
    longest = std::max(longest, f.Ensure());
    longest_cpu = std::max(longest_cpu, f.longest_cpu);
    total += Seconds(Clock::now() - start);
    ++runs;
  }
  if (!fs::exists(f.package_file)) state.SkipWithError("the package was not cached");
  state.counters["longest_frame_ms"] = longest * 1000;
  state.counters["longest_frame_cpu_ms"] = longest_cpu * 1000;
  state.counters["download_verify_cache_s"] = total / static_cast<double>(runs);
}
BENCHMARK(BM_ChannelDownload192MiBLongestFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

// The main thread's step that registers a cached module of 65,535 files:
// the longest frame of its EnsureModule (the others only look whether the
// worker is done).
void BM_Register65535FilesLongestFrame(benchmark::State& state) {
  Fixture f(0, /*openssl_inputs=*/false, /*files=*/65535);
  double longest = 0, longest_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SecureAssetStore::Configure(f.manifest);
    state.ResumeTiming();
    longest = std::max(longest, f.Ensure());
    longest_cpu = std::max(longest_cpu, f.longest_cpu);
  }
  state.counters["longest_frame_cpu_ms"] = longest_cpu * 1000;
  if (!SecureAssetStore::ReadResource(std::string(Fixture::kName) + "/65534"))
    state.SkipWithError("the module was not registered");
  state.counters["longest_frame_ms"] = longest * 1000;
}
BENCHMARK(BM_Register65535FilesLongestFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReadResource1MiB(benchmark::State& state) {
  Fixture f(1 << 20, /*openssl_inputs=*/false);
  f.Ensure();
  for (auto _ : state) {
    auto bytes = SecureAssetStore::ReadResource(Fixture::kName);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_ReadResource1MiB);

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<uint8_t> from(1 << 20, 1), to(1 << 20);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_Memcpy1MiB);

}  // namespace

}  // namespace roomshell

BENCHMARK_MAIN();
