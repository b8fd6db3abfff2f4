// The main job end to end, as ./run plays it: real programs of this build, a
// real HTTPS channel and room server on loopback, releases signed with the
// build's development keys. The first run adopts the channel's newer
// release and plays; the second starts offline from what the first cached.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "tests/e2e/child_process.h"
#include "tests/engine/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kPlay = fs::path(ROOMSHELL_SOURCE_DIR) / "examples" / "sample-game" / "play";

// The position of each text in `log`, each searched after the one before;
// the first one missing is named.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& steps,
                   const std::string& what) {
  size_t at = 0;
  for (const std::string& step : steps) {
    const size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << what << ": \"" << step << "\" missing, or out of order\n"
                                        << log;
    at = found + step.size();
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The number after `prefix` on its first line in `log`.
std::optional<int> NumberAfter(const std::string& log, const std::string& prefix) {
  const size_t at = log.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(log.c_str() + at + prefix.size());
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The URL of a module's package in a release built by the play script, as
// `roomshell-release build` printed it ("base/base_script 1.0.2 Android/<sha>.enc 33552").
std::string PackageUrl(const std::string& log, const std::string& module_and_version) {
  const size_t at = log.find(module_and_version + " Android/");
  if (at == std::string::npos) return "";
  const size_t start = at + module_and_version.size() + 1;
  return log.substr(start, log.find(' ', start) - start);
}

class MainJob : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(ROOMSHELL_RELEASE_SIGNING_KEY_FILE).empty()) {
      GTEST_SKIP() << "the build uses an outside key file; no signing key to make releases with";
    }
  }

  // Runs the play script; its exit status.
  int Play(const std::string& then) {
    work = temp.path() / "job";
    e2e::ChildProcess play({"/bin/bash", kPlay.string(), "--bin", ROOMSHELL_BUILD_DIR, "--work",
                            work.string(), "--then", then, "--keys", ROOMSHELL_RELEASE_KEY_FILE,
                            "--signing-key", ROOMSHELL_RELEASE_SIGNING_KEY_FILE},
                           temp.path() / "play.err");
    // What it shows on the terminal, until it closes it.
    shown = play.ReadRest(std::chrono::seconds(120));
    const int status = play.Wait(std::chrono::seconds(60));
    session = common::ReadFile(work / "session.log");
    return status;
  }

  std::string Run(int n) { return common::ReadFile(work / ("run-" + std::to_string(n) + ".log")); }

  engine_test::TempDir temp;
  fs::path work;
  std::string shown;
  std::string session;
};

TEST_F(MainJob, AdoptsTheNewerReleasePlaysAndThenStartsOfflineFromTheCache) {
  ASSERT_EQ(Play("offline"), 0) << common::ReadFile(temp.path() / "play.err") << session;

  // Release 2 changed base/base_script only: that one package and the
  // extension come from the channel, base/embed is the client's own copy.
  const std::string changed = PackageUrl(session, "base/base_script 1.0.2");
  const std::string embed = PackageUrl(session, "base/embed 1.0.0");
  const std::string extension = PackageUrl(session, "extend/duel 1.0.0");
  ASSERT_FALSE(changed.empty()) << session;
  ASSERT_FALSE(embed.empty()) << session;
  EXPECT_FALSE(PackageUrl(session, "base/base_script 1.0.1").empty());

  const std::string first = Run(1);
  ExpectInOrder(first,
                {"[SecureRelease] factory release 1 verified",
                 "[serve] GET /Android/bootstrap.signed 200",
                 "[SecureRelease] channel release 2 verified",
                 "[SecureRelease] adopting release 2 over factory release 1",
                 "[serve] GET /" + changed + " 200",
                 "[VersionView] progress:",
                 "[SecureRelease] module base/base_script 1.0.2 ready",
                 "[SecureRelease] module base/embed 1.0.0 ready",
                 "[SecureRelease] starting release 2",
                 "[SampleGame] game started: release 2",
                 "[SampleGame] screen: Login",
                 "[SampleGame] WeChat login succeeded",
                 "[SampleGame] connected to 127.0.0.1:",
                 "[SampleGame] logged in as ann",
                 "[SampleGame] screen: Lobby",
                 "[SampleGame] joined room 1001 with ann",
                 "[SampleGame] screen: Room",
                 "[SampleGame] table texture table.png 16x16",
                 "[SampleGame] chat ann: 大家好！",
                 "[SampleGame] chat ann: 来一局骰子吧",
                 "[SampleGame] loading extend/duel: 0%",
                 "[serve] GET /" + extension + " 200",
                 "[SampleGame] loading extend/duel: 100%",
                 "[SampleGame] mode extend/duel starts",
                 "[SampleGame] screen: Duel",
                 "[SampleGame] duel roll: ",
                 "[SampleGame] mode extend/duel ends",
                 "[SampleGame] left room 1001",
                 "[SampleGame] quitting",
                 "[SampleGame] summary: 6 requests, 6 answered, 0 failed; round trip ",
                 "[SampleGame] summary: modules base/base_script 1.0.2, base/embed 1.0.0, "
                 "extend/duel 1.0.0",
                 "roomshell runs release 2"},
                "first run");
  EXPECT_EQ(Count(first, "[serve] GET /Android/"), 3u) << first;  // manifest, changed, extension
  EXPECT_EQ(Count(first, "/" + embed), 0u) << first;
  ExpectInOrder(session, {"== summary of run 1 (roomshell exit status 0)",
                          "downloaded from the channel: 2 packages, "},
                "first summary");

  // Offline: the channel is gone, the cached release 2 starts with its
  // modules, the extension included, and nothing is downloaded.
  const std::string second = Run(2);
  ExpectInOrder(second,
                {"[SecureRelease] factory release 1 verified",
                 "[SecureRelease] cached release 2 verified",
                 "[SecureRelease] channel not reached; staying on release 2",
                 "[SecureRelease] module base/base_script 1.0.2 ready",
                 "[SampleGame] game started: release 2",
                 "[SampleGame] logged in as ann",
                 "[SampleGame] chat ann: 大家好！",
                 "[SampleGame] loading extend/duel: 100%",
                 "[SampleGame] mode extend/duel starts",
                 "[SampleGame] summary: modules base/base_script 1.0.2, base/embed 1.0.0, "
                 "extend/duel 1.0.0",
                 "roomshell runs release 2"},
                "offline run");
  EXPECT_EQ(Count(second, "[serve]"), 0u) << second;
  EXPECT_EQ(Count(second, "WARN"), Count(second, "[LuaBridge] native Lua libraries not available"))
      << second;
  ExpectInOrder(session, {"== stopping the release channel", "== summary of run 2 (roomshell exit status 0)",
                          "downloaded from the channel: 0 packages, 0 bytes", "== stopping the servers"},
                "second summary");

  // A person watching saw the same session.
  EXPECT_NE(shown.find("[SampleGame] summary: modules"), std::string::npos) << shown;

  // Nothing it started is left listening.
  const std::optional<int> room = NumberAfter(session, "== room server on 127.0.0.1:");
  const std::optional<int> channel = NumberAfter(session, "== release channel at https://127.0.0.1:");
  ASSERT_TRUE(room && channel) << session;
  EXPECT_FALSE(Listening(*room));
  EXPECT_FALSE(Listening(*channel));
}

TEST_F(MainJob, ASecondOnlineRunStartsFromTheCacheWithoutADownload) {
  ASSERT_EQ(Play("cached"), 0) << common::ReadFile(temp.path() / "play.err") << session;
  const std::string second = Run(2);
  ExpectInOrder(second,
                {"[SecureRelease] cached release 2 verified",
                 "[serve] GET /Android/bootstrap.signed 200",
                 "[SecureRelease] channel release 2 verified",
                 "[SampleGame] game started: release 2",
                 "[SampleGame] summary: modules base/base_script 1.0.2, base/embed 1.0.0, "
                 "extend/duel 1.0.0"},
                "cached run");
  EXPECT_EQ(Count(second, "[serve] GET"), 1u) << second;  // the manifest only
}

}  // namespace
