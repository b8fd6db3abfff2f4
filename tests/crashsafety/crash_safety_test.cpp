// roomshell killed with SIGKILL at random moments of a start-up that
// downloads newer modules and a newer release and caches them, and started
// again after every kill; and roomshell on a full disk (a file size limit).
// Whatever the moment, the cache holds no torn package, release.signed
// always verifies and never goes back to an older sequence, and the next
// start-up succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "secure/secure_release_crypto.h"
#include "secure/secure_release_manifest.h"
#include "tests/crashsafety/file_size_limit.h"
#include "tests/support/child_process.h"
#include "tests/support/https_channel.h"
#include "tests/support/release_channel_fixture.h"
#include "tests/support/temp_dir.h"
#include "tools/release/release_keys.h"

namespace roomshell {

namespace crashsafety_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCannotSave = "无法保存更新，请检查可用空间后重试。";
constexpr rlim_t kFullDiskLimit = 256 << 10;
constexpr const char* kShownCannotSave = "roomshell shows: 无法保存更新，请检查可用空间后重试。";

std::string Noise(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::string noise(n, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  return noise;
}

// Modules whose packages take a while to download, verify and store: every
// release changes "base/embed", every tenth "base/sound" too. The script
// quits as soon as the game starts, so a run ends right there.
std::vector<startup_test::ModuleFiles> Modules(int64_t sequence, size_t big_bytes) {
  const std::string tag = "release " + std::to_string(sequence);
  const auto seed = static_cast<uint32_t>(sequence);
  return {
      {"base/base_script",
       {{"lua/Main.lua", "-- " + tag + "\nfunction Main() engine.Application.Quit() end\n"}}},
      {"base/embed", {{"noise.bin", Noise(seed, big_bytes)}, {"readme.txt", tag}}},
      {"base/sound", {{"clip.bin", Noise(1000 + seed / 10, big_bytes / 2)}}},
  };
}

// ROOMSHELL_CRASH_SEED when set, else a fresh one.
uint32_t KillSeed() {
  if (const char* given = std::getenv("ROOMSHELL_CRASH_SEED"); given != nullptr && *given != '\0') {
    return static_cast<uint32_t>(std::stoul(given));
  }
  return std::random_device()();
}

// The last line of a log without its time stamp and with digits masked, so
// that the same step of different releases reads the same.
std::string LastStep(const std::string& log) {
  size_t end = log.find_last_not_of('\n');
  if (end == std::string::npos) return "(nothing logged)";
  size_t begin = log.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string line = log.substr(begin, end + 1 - begin);
  if (line.size() > 24 && std::isdigit(static_cast<unsigned char>(line[0]))) line.erase(0, 24);
  if (const size_t detail = line.find(" ("); detail != std::string::npos) line.erase(detail);
  std::string masked;
  for (const char c : line) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      masked += c;
    } else if (masked.empty() || masked.back() != '#') {
      masked += '#';
    }
  }
  return masked;
}

// Whether the log file comes to hold `text` within a generous bound.
bool LogShows(const fs::path& file, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(file, ec) && common::ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Outcome {
  int status = 0;
  std::string log;
};

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!startup_test::HaveSigningKey()) {
      GTEST_SKIP() << "the client's keys come from outside the build: no signing key for tests";
    }
    channel_ = std::make_unique<store_test::HttpsChannel>(temp_.path() / "tls");
    keys_ = release::ReleaseKeys::Load(ROOMSHELL_RELEASE_KEY_FILE);
  }

  release::BuiltRelease Build(int64_t sequence, size_t big_bytes = 512 << 10) {
    startup_test::ReleaseRecipe recipe;
    recipe.sequence = sequence;
    recipe.modules = Modules(sequence, big_bytes);
    return startup_test::BuildRecipe(recipe, temp_.path() / ("src-" + std::to_string(sequence)),
                                     channel_->url());
  }

  void Serve(const release::BuiltRelease& built) {
    for (const release::BuiltModule& m : built.modules) channel_->Put(m.url, m.package);
    channel_->Put("Android/bootstrap.signed",
                  common::Bytes(built.envelope.begin(), built.envelope.end()));
  }

  // Real frame pacing, or with `fast` virtual frames, which start-up holds
  // back only while it waits for its transfers and workers, so that a run
  // takes as long as its downloads and stores do.
  std::vector<std::string> Args() const {
    std::vector<std::string> args = {ROOMSHELL_BINARY,    "--install-dir", install_.string(),
                                     "--data-dir",        data_.string(),  "--ca-file",
                                     channel_->ca_file(), "--seconds",     "60",
                                     "--log-level",       "info"};
    if (fast_) args.push_back("--virtual-time");
    return args;
  }

  // Runs roomshell to its end.
  Outcome RunToEnd() {
    const fs::path err = temp_.path() / "roomshell.err";
    e2e::ChildProcess roomshell(Args(), err);
    Outcome run;
    run.status = roomshell.Wait(std::chrono::seconds(120));
    run.log = common::ReadFile(err);
    return run;
  }

  // Starts roomshell and kills it with SIGKILL once it has logged
  // `after_lines` lines (none: at once), `delay` later. A run that ends or
  // stalls before it logs that many is killed after `bound`.
  void RunAndKill(size_t after_lines, std::chrono::microseconds delay,
                  std::chrono::microseconds bound) {
    const fs::path err = temp_.path() / "killed.err";
    e2e::ChildProcess roomshell(Args(), err);
    const auto give_up = Clock::now() + bound;
    while (after_lines > 0 && Clock::now() < give_up) {
      std::error_code ec;
      if (fs::exists(err, ec)) {
        const std::string log = common::ReadFile(err);
        if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= after_lines) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(delay);
    roomshell.Signal(SIGKILL);
    roomshell.Wait(std::chrono::seconds(30));
  }

  // Starts roomshell and kills it with SIGKILL `delay` after its log first
  // shows `text` (after `bound` when it never does).
  void RunAndKillAfter(const std::string& text, std::chrono::microseconds delay,
                       std::chrono::seconds bound) {
    const fs::path err = temp_.path() / "killed.err";
    e2e::ChildProcess roomshell(Args(), err);
    const auto give_up = Clock::now() + bound;
    while (Clock::now() < give_up) {
      std::error_code ec;
      if (fs::exists(err, ec) && common::ReadFile(err).find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(delay);
    roomshell.Signal(SIGKILL);
    roomshell.Wait(std::chrono::seconds(30));
  }

  // Starts roomshell, which must run release `sequence` and end well.
  void StartsRelease(int64_t sequence) {
    const Outcome run = RunToEnd();
    ASSERT_EQ(run.status, 0) << run.log;
    ASSERT_NE(run.log.find("roomshell runs release " + std::to_string(sequence)), std::string::npos)
        << run.log;
  }

  bool Cached(const release::BuiltModule& m) const {
    std::error_code ec;
    return fs::exists(CacheDir() / (m.sha256 + ".enc"), ec);
  }

  fs::path CacheDir() const { return data_ / "SecurePack" / "v1" / "Android"; }

  // What the cache may hold after any crash: packages whose bytes are the
  // digest they are named by, a release.signed that verifies and is no older
  // than any seen before, and temporary files the next start ignores.
  void CheckCache() {
    std::error_code ec;
    if (!fs::exists(CacheDir(), ec)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(CacheDir())) {
      const std::string name = entry.path().filename().string();
      SCOPED_TRACE(name);
      if (name.ends_with(".enc")) {
        const std::string bytes = common::ReadFile(entry.path());
        EXPECT_EQ(SecureReleaseCrypto::Hash(common::AsBytes(bytes)) + ".enc", name)
            << "a torn package in the cache";
      } else if (name == "release.signed") {
        std::shared_ptr<const SecureReleaseManifest> manifest;
        try {
          manifest = SecureReleaseManifest::Parse(common::ReadFile(entry.path()), "Android",
                                                  keys_.modulus, keys_.exponent);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "release.signed does not verify: " << e.what();
          continue;
        }
        EXPECT_GE(manifest->Sequence, cached_sequence_) << "release.signed went backwards";
        cached_sequence_ = std::max(cached_sequence_, manifest->Sequence);
      } else {
        EXPECT_TRUE(name.ends_with(".part") || name.ends_with(".verified") ||
                    name.ends_with(".tmp"))
            << "unexpected file in the cache";
      }
    }
  }

  int64_t CachedSequence() const {
    return SecureReleaseManifest::Parse(common::ReadFile(CacheDir() / "release.signed"), "Android",
                                        keys_.modulus, keys_.exponent)
        ->Sequence;
  }

  engine_test::TempDir temp_;
  std::unique_ptr<store_test::HttpsChannel> channel_;
  release::ReleaseKeys keys_;
  fs::path install_ = temp_.path() / "install";
  fs::path data_ = temp_.path() / "data";
  int64_t cached_sequence_ = 0;
  bool fast_ = false;
};

TEST_F(CrashSafetyTest, AKillAtAnyMomentOfStartUpLeavesACacheTheNextStartUpUses) {
  fast_ = true;
  startup_test::InstallFactoryInto(Build(1), install_);
  int64_t sequence = 2;
  Serve(Build(sequence));

  // One undisturbed start-up sets the span the kills are spread over.
  const auto started = Clock::now();
  Outcome first = RunToEnd();
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(first.status, 0) << first.log;
  ASSERT_NE(first.log.find("roomshell runs release 2"), std::string::npos) << first.log;
  CheckCache();

  // A new seed every run unless one is given to repeat a run. The seed
  // repeats the choices; moments of the span scale with the span measured.
  const uint32_t seed = KillSeed();
  std::cout << "kill moments seeded with " << seed << " (ROOMSHELL_CRASH_SEED=" << seed
            << " repeats the choices)" << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937 rng(seed);
  // Half the kills fall at a moment of the whole span; the other half just
  // after a given step has been logged, so that the short steps (storing a
  // package, replacing release.signed) are met as well as the long waits.
  std::uniform_int_distribution<int64_t> moment(0, span.count() * 6 / 5);
  // The steps up to the one that starts the game; what follows caches
  // nothing.
  const size_t starting = first.log.find("[SecureRelease] starting release");
  ASSERT_NE(starting, std::string::npos) << first.log;
  const auto steps = static_cast<size_t>(
      std::count(first.log.begin(), first.log.begin() + static_cast<ptrdiff_t>(starting), '\n'));
  std::uniform_int_distribution<size_t> after_line(1, std::max<size_t>(steps, 1));
  std::uniform_int_distribution<int64_t> shortly(0, 500);
  std::map<std::string, int> reached;  // the last step logged before a kill
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    // Every start-up meets a newer release on the channel, so kills land
    // in downloads, in storing packages and in replacing release.signed.
    Serve(Build(++sequence));
    const auto bound = span * 3 + std::chrono::seconds(1);
    const size_t lines = i % 2 == 0 ? 0 : after_line(rng);
    const auto delay = std::chrono::microseconds(i % 2 == 0 ? moment(rng) : shortly(rng));
    SCOPED_TRACE("killed " + std::to_string(delay.count()) + " us after log line " +
                 std::to_string(lines));
    RunAndKill(lines, delay, bound);
    ++reached[LastStep(common::ReadFile(temp_.path() / "killed.err"))];
    CheckCache();
    Outcome next = RunToEnd();
    ASSERT_EQ(next.status, 0) << next.log;
    ASSERT_NE(next.log.find("roomshell runs release " + std::to_string(sequence)),
              std::string::npos)
        << next.log;
    CheckCache();
    ASSERT_EQ(CachedSequence(), sequence);
  }
  // Where the kills landed, for whoever reads the output.
  for (const auto& [step, kills] : reached) std::cout << kills << " killed after: " << step << "\n";
}

TEST_F(CrashSafetyTest, AnAdoptedUpdateRemovesSupersededPackagesAndAKillThenLeavesAUsableCache) {
  fast_ = true;
  const release::BuiltRelease factory = Build(1);
  startup_test::InstallFactoryInto(factory, install_);
  auto listed_by = [](const release::BuiltRelease& release, const release::BuiltModule& m) {
    return std::any_of(release.modules.begin(), release.modules.end(),
                       [&](const release::BuiltModule& k) { return k.sha256 == m.sha256; });
  };
  // The client's own release first, so that its packages are in the cache.
  Serve(factory);
  ASSERT_NO_FATAL_FAILURE(StartsRelease(1));
  release::BuiltRelease previous = Build(2);
  Serve(previous);
  ASSERT_NO_FATAL_FAILURE(StartsRelease(2));
  for (int64_t sequence = 3; sequence <= 8; ++sequence) {
    SCOPED_TRACE("release " + std::to_string(sequence));
    const release::BuiltRelease current = Build(sequence);
    Serve(current);
    if (sequence > 3) {
      // Killed while the superseded packages are being removed (or just
      // before or after): the next start uses what is left and finishes.
      RunAndKillAfter("cached packages no kept release lists",
                      std::chrono::microseconds(100 * (sequence - 4)), std::chrono::seconds(60));
      CheckCache();
    }
    std::map<std::string, int> hits;
    for (const release::BuiltModule& m : current.modules) hits[m.url] = channel_->Hits(m.url);
    ASSERT_NO_FATAL_FAILURE(StartsRelease(sequence));
    CheckCache();
    for (const release::BuiltModule& m : previous.modules) {
      SCOPED_TRACE(m.description.path);
      EXPECT_EQ(Cached(m), listed_by(current, m) || listed_by(factory, m)) << "superseded package";
    }
    for (const release::BuiltModule& m : factory.modules)
      EXPECT_TRUE(Cached(m)) << "factory package";
    for (const release::BuiltModule& m : current.modules) {
      EXPECT_TRUE(Cached(m)) << "current package";
      // After a kill the packages verified before it are used, not fetched again.
      if (sequence > 3) {
        EXPECT_EQ(channel_->Hits(m.url), hits[m.url]) << m.description.path;
      }
    }
    previous = current;
  }
}

// A disk too full for the cache: the client's own release, verified where
// it was installed, runs from there with a warning; a newer release, which
// has to be cached, shows the cannot-save message and is not adopted.
TEST_F(CrashSafetyTest, AFullDiskRunsTheOwnReleaseInPlaceAndStopsANewerOne) {
  struct Case {
    const char* name;
    bool newer_on_channel;  // else the channel has the client's own release
  };
  // Either only the verified packages of the client's own copy are to be
  // stored, or a newer release streams its packages to ".part" files
  // first; both stop at the limit.
  const Case cases[] = {{"the client's own release", false}, {"a newer release", true}};
  const release::BuiltRelease factory = Build(1);
  const release::BuiltRelease newer = Build(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(install_, ec);
    fs::remove_all(data_, ec);
    cached_sequence_ = 0;
    startup_test::InstallFactoryInto(factory, install_);
    const release::BuiltRelease& served = c.newer_on_channel ? newer : factory;
    const int64_t served_sequence = c.newer_on_channel ? 2 : 1;
    Serve(served);
    std::string log;
    if (c.newer_on_channel) {
      // The message stays up (its OK would retry) until the run is stopped.
      const fs::path err = temp_.path() / "full.err";
      std::optional<e2e::ChildProcess> roomshell;
      {
        FileSizeLimit limit(kFullDiskLimit);
        roomshell.emplace(Args(), err);
      }
      const bool saw_message = LogShows(err, kCannotSave);
      roomshell->Signal(SIGTERM);
      const int status = roomshell->Wait(std::chrono::seconds(30));
      log = common::ReadFile(err);
      ASSERT_TRUE(saw_message) << log;
      EXPECT_EQ(status, 130) << log;
      EXPECT_NE(log.find(kShownCannotSave), std::string::npos) << log;
      EXPECT_EQ(log.find("roomshell runs release"), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(CacheDir() / "release.signed", ec));
    } else {
      Outcome run;
      {
        FileSizeLimit limit(kFullDiskLimit);
        run = RunToEnd();
      }
      log = run.log;
      EXPECT_EQ(run.status, 0) << log;
      EXPECT_NE(log.find("roomshell runs release 1"), std::string::npos) << log;
      EXPECT_EQ(log.find(kCannotSave), std::string::npos) << log;
    }
    // The packages that fit were stored whole; of one that did not fit
    // nothing is left, whole or torn: a download is not registered, the
    // client's own package runs from the install folder.
    for (const release::BuiltModule& m : served.modules) {
      SCOPED_TRACE(m.description.path);
      if (m.package.size() <= kFullDiskLimit) continue;
      const bool ready = log.find("module " + m.description.path + " " + m.description.version +
                                  " ready") != std::string::npos;
      EXPECT_EQ(ready, !c.newer_on_channel) << log;
      const bool in_place =
          log.find("cannot store " + m.description.path + ": ") != std::string::npos &&
          log.find("running it from the install folder") != std::string::npos;
      // Beside a download that fails, the client's own package may have
      // been prepared too (modules are prepared side by side): whatever ran
      // left nothing behind.
      if (!c.newer_on_channel) {
        EXPECT_TRUE(in_place) << log;
      }
      for (const char* suffix : {"", ".part", ".verified"}) {
        EXPECT_FALSE(fs::exists(CacheDir() / (m.sha256 + ".enc" + suffix), ec)) << suffix;
      }
    }
    CheckCache();
    // With room again the same client starts.
    const Outcome again = RunToEnd();
    EXPECT_EQ(again.status, 0) << again.log;
    EXPECT_NE(again.log.find("roomshell runs release " + std::to_string(served_sequence)),
              std::string::npos)
        << again.log;
    CheckCache();
  }
}

}  // namespace
}  // namespace crashsafety_test

}  // namespace roomshell
