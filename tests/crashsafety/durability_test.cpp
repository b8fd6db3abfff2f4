// What a kill cannot show: whether every file start-up replaces reaches the
// disk in the order that survives a power cut. roomshell runs a start-up
// that downloads and caches newer modules and the newer release under
// strace, and every rename into the data folder must follow
//   write(temporary) -> fsync(temporary) -> rename -> fsync(its folder),
// so that dropping one of the fsyncs fails here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/https_channel.h"
#include "tests/support/release_channel_fixture.h"
#include "tests/support/temp_dir.h"

namespace roomshell {

namespace crashsafety_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStrace = "/usr/bin/strace";

// One system call of the trace, of the kinds the order depends on.
struct Call {
  enum Kind { Write, Fsync, Rename } kind;
  std::string path;  // the file written or synced; the rename's source
  std::string to;    // the rename's target
};

// The text between the first pair of angle brackets after `from`: the path
// strace -y prints for a file descriptor ("5</data/x.tmp>").
std::optional<std::string> FdPath(const std::string& line, size_t from) {
  size_t open = line.find('<', from);
  if (open == std::string::npos) return std::nullopt;
  size_t close = line.find('>', open);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// The quoted strings of a line, in order.
std::vector<std::string> Quoted(const std::string& line) {
  std::vector<std::string> out;
  for (size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
    size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    out.push_back(line.substr(at + 1, end - at - 1));
    at = end;
  }
  return out;
}

// Reads strace -f -y output ("PID name(args) = result", calls cut in two by
// another thread appear as "... <unfinished ...>" and "<... name resumed>").
// Failed calls (= -1) are left out.
std::vector<Call> ReadTrace(const fs::path& file) {
  std::vector<Call> calls;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find("resumed>") != std::string::npos) continue;  // the first half had the arguments
    if (line.find("= -1") != std::string::npos) continue;
    // The PID column is padded ("5444  openat(...)" beside "12345 write(...)").
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const size_t call_at = line.find_first_not_of(' ', space);
    if (call_at == std::string::npos) continue;
    const std::string call = line.substr(call_at);
    auto starts = [&call](const char* name) { return call.rfind(name, 0) == 0; };
    if (starts("write(") || starts("pwrite64(")) {
      if (auto path = FdPath(call, 0)) calls.push_back({Call::Write, *path, {}});
    } else if (starts("fsync(") || starts("fdatasync(")) {
      if (auto path = FdPath(call, 0)) calls.push_back({Call::Fsync, *path, {}});
    } else if (starts("rename(") || starts("renameat(") || starts("renameat2(")) {
      const std::vector<std::string> names = Quoted(call);
      if (names.size() >= 2) calls.push_back({Call::Rename, names[0], names[1]});
    }
  }
  return calls;
}

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!startup_test::HaveSigningKey()) {
      GTEST_SKIP() << "the client's keys come from outside the build: no signing key for tests";
    }
    if (const char* why = WhyNoStrace())
      GTEST_SKIP() << "strace cannot trace a child here: " << why;
    channel_ = std::make_unique<store_test::HttpsChannel>(temp_.path() / "tls");
  }

  // Null when strace can trace a child here, else why not.
  static const char* WhyNoStrace() {
    if (!fs::exists(kStrace)) return "/usr/bin/strace is not installed";
    if (std::system("/usr/bin/strace -f -qq -o /dev/null /bin/true 2>/dev/null") != 0) {
      return "strace -f /bin/true failed (ptrace not permitted?)";
    }
    return nullptr;
  }

  release::BuiltRelease Build(int64_t sequence) {
    startup_test::ReleaseRecipe recipe;
    recipe.sequence = sequence;
    const std::string tag = "release " + std::to_string(sequence);
    recipe.modules = {
        {"base/base_script",
         {{"lua/Main.lua", "-- " + tag + "\nfunction Main() engine.Application.Quit() end\n"}}},
        {"base/embed", {{"readme.txt", tag}, {"more.txt", std::string(64 << 10, 'e')}}},
    };
    return startup_test::BuildRecipe(recipe, temp_.path() / ("src-" + std::to_string(sequence)),
                                     channel_->url());
  }

  engine_test::TempDir temp_;
  std::unique_ptr<store_test::HttpsChannel> channel_;
};

TEST_F(DurabilityTest, EveryReplacedFileIsSyncedBeforeAndItsFolderAfterTheRename) {
  const fs::path install = temp_.path() / "install", data = temp_.path() / "data";
  startup_test::InstallFactoryInto(Build(1), install);
  const release::BuiltRelease newer = Build(2);
  for (const release::BuiltModule& m : newer.modules) channel_->Put(m.url, m.package);
  channel_->Put("Android/bootstrap.signed",
                common::Bytes(newer.envelope.begin(), newer.envelope.end()));

  const fs::path trace = temp_.path() / "trace.txt";
  const fs::path err = temp_.path() / "roomshell.err";
  // LeakSanitizer cannot work under ptrace; the untraced runs of the other
  // tests look for leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                   (asan != nullptr ? ":" : "") + "detect_leaks=0";
  auto traced_start_up = [&]() -> std::vector<Call> {
    std::error_code ec;
    fs::remove_all(data, ec);
    int status = -1;
    {
      e2e::ChildProcess roomshell(
          {kStrace,
           "-f",
           "-y",
           "-qq",
           "-s",
           "0",
           "-E",
           asan_options,
           "-o",
           trace.string(),
           "-e",
           "trace=write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,openat",
           ROOMSHELL_BINARY,
           "--install-dir",
           install.string(),
           "--data-dir",
           data.string(),
           "--ca-file",
           channel_->ca_file(),
           "--seconds",
           "120",
           "--virtual-time",
           "--log-level",
           "info"},
          err);
      status = roomshell.Wait(std::chrono::seconds(300));
    }
    const std::string log = common::ReadFile(err);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("roomshell runs release 2"), std::string::npos) << log;
    return ReadTrace(trace);
  };
  const std::vector<Call> calls = traced_start_up();
  if (HasFailure()) return;

  const std::string root = fs::canonical(data).string();
  int replaced = 0;
  bool release_replaced = false, module_cached = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& rename = calls[i];
    if (rename.kind != Call::Rename || !rename.to.starts_with(root + "/")) continue;
    SCOPED_TRACE(rename.path + " -> " + rename.to);
    ++replaced;
    release_replaced = release_replaced || rename.to.ends_with("/release.signed");
    module_cached = module_cached || rename.to.ends_with(".enc");
    // Before the rename: the temporary file written, then synced after its
    // last write.
    std::optional<size_t> last_write, sync;
    for (size_t j = 0; j < i; ++j) {
      if (calls[j].path != rename.path) continue;
      if (calls[j].kind == Call::Write) last_write = j;
      if (calls[j].kind == Call::Fsync) sync = j;
    }
    EXPECT_TRUE(last_write.has_value()) << "no write to the temporary file";
    EXPECT_TRUE(sync.has_value() && (!last_write || *sync > *last_write))
        << "not synced after its last write";
    // After it: the folder that now holds the name synced.
    const std::string folder = fs::path(rename.to).parent_path().string();
    bool folder_synced = false;
    for (size_t j = i + 1; j < calls.size() && !folder_synced; ++j) {
      folder_synced = calls[j].kind == Call::Fsync && calls[j].path == folder;
    }
    EXPECT_TRUE(folder_synced) << "its folder " << folder << " is not synced after the rename";
  }
  // The start-up did what this is about: it cached the newer modules and
  // replaced the cached release.
  std::string renames(1, '\n');
  renames += std::to_string(calls.size()) + " calls read; the trace begins:\n" +
             common::ReadFile(trace).substr(0, 600);
  for (const Call& c : calls) {
    if (c.kind == Call::Rename) renames += "\n  " + c.path + " -> " + c.to;
  }
  EXPECT_TRUE(module_cached) << replaced << " renames into " << root << ":" << renames;
  EXPECT_TRUE(release_replaced) << replaced << " renames into " << root << ":" << renames;
}

}  // namespace
}  // namespace crashsafety_test

}  // namespace roomshell
