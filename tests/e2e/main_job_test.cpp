// The main job end to end, as ./run plays it: real programs of this build, a
// real HTTPS channel and room server on loopback, releases signed with the
// key set the build names for its client (as ./run leaves the keys to the
// play script). The first run adopts the channel's newer
// release and plays; the second starts offline from what the first cached.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/texture_decoders.h"

namespace fs = std::filesystem;

namespace {

const fs::path kGame = fs::path(ROOMSHELL_SOURCE_DIR) / "examples" / "sample-game";
const fs::path kPlay = kGame / "play";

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

// A loopback port where nothing listens: bound, read and closed again.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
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

  // Starts the play script.
  std::unique_ptr<e2e::ChildProcess> StartPlay(const std::string& then,
                                               const std::string& players = "1",
                                               const std::vector<std::string>& more = {}) {
    work = temp.path() / "job";
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {"/bin/bash", kPlay.string(), "--bin", ROOMSHELL_BUILD_DIR, "--work",
                             work.string(), "--players", players, "--then", then});
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<e2e::ChildProcess>(argv, temp.path() / "play.err");
  }

  // Until the script ends; its exit status.
  int FinishPlay(e2e::ChildProcess& play) {
    // What it shows on the terminal, until it closes it.
    shown = play.ReadRest(std::chrono::seconds(120));
    const int status = play.Wait(std::chrono::seconds(60));
    session = common::ReadFile(work / "session.log");
    return status;
  }

  // Runs the play script; its exit status.
  int Play(const std::string& then, const std::string& players = "1",
           const std::vector<std::string>& more = {}) {
    return FinishPlay(*StartPlay(then, players, more));
  }

  // Starts a one-player session that ends after its first run and waits on
  // what it shows until ann has sat down; the room server's port, or none
  // (a failure) when she does not.
  std::optional<int> StartSeated(std::unique_ptr<e2e::ChildProcess>& play) {
    play = StartPlay("none");
    while (auto line = play->ReadLine(std::chrono::seconds(60))) {
      if (line->find("[SampleGame] joined room 1001 with ann") != std::string::npos) {
        return NumberAfter(common::ReadFile(work / "session.log"), "== room server on 127.0.0.1:");
      }
    }
    ADD_FAILURE() << "ann did not sit down\n" << common::ReadFile(work / "session.log");
    return std::nullopt;
  }

  std::string Run(int n) { return common::ReadFile(work / ("run-" + std::to_string(n) + ".log")); }
  std::string Run(int n, const std::string& player) {
    return common::ReadFile(work / ("run-" + std::to_string(n) + "-" + player + ".log"));
  }

  engine_test::TempDir temp;
  fs::path work;
  std::string shown;
  std::string session;
  // What the play script runs under (a command that runs the rest).
  std::vector<std::string> wrapper;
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
                 "[SecureRelease] channel release 2 verified",
                 "[SecureRelease] adopting release 2 over factory release 1",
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
                 "[SampleGame] game record stored: player ann, room 1001, 6 requests, ",
                 "roomshell runs release 2"},
                "first run");
  // What the channel sent, each once. The players' lines reach the run's
  // log through a pipe of their own, so their order against the channel's
  // lines says nothing.
  for (const std::string& served : {std::string("Android/bootstrap.signed"), changed, extension}) {
    EXPECT_EQ(Count(first, "[serve] GET /" + served + " 200"), 1u) << served << "\n" << first;
  }
  EXPECT_EQ(Count(first, "[serve] GET /Android/"), 3u) << first;  // manifest, changed, extension
  EXPECT_EQ(Count(first, "/" + embed), 0u) << first;
  ExpectInOrder(session,
                {"== summary of run 1", "downloaded from the channel: 2 packages, ",
                 "ann (roomshell exit status 0)"},
                "first summary");

  // Offline: the channel is gone, the cached release 2 starts with its
  // modules, the extension included, and nothing is downloaded.
  const std::string second = Run(2);
  ExpectInOrder(
      second,
      {"[SecureRelease] factory release 1 verified", "[SecureRelease] cached release 2 verified",
       "[SecureRelease] channel not reached; staying on release 2",
       "[SecureRelease] module base/base_script 1.0.2 ready",
       "[SampleGame] last game: player ann, room 1001, 6 requests",
       "[SampleGame] game started: release 2", "[SampleGame] logged in as ann",
       "[SampleGame] chat ann: 大家好！", "[SampleGame] loading extend/duel: 100%",
       "[SampleGame] mode extend/duel starts",
       "[SampleGame] summary: modules base/base_script 1.0.2, base/embed 1.0.0, "
       "extend/duel 1.0.0",
       "roomshell runs release 2"},
      "offline run");
  EXPECT_EQ(Count(second, "[serve]"), 0u) << second;
  EXPECT_EQ(Count(second, "WARN"), 0u) << second;
  ExpectInOrder(session,
                {"== stopping the release channel", "== summary of run 2",
                 "downloaded from the channel: 0 packages, 0 bytes",
                 "ann (roomshell exit status 0)", "== stopping the servers"},
                "second summary");

  // A person watching saw the same session.
  EXPECT_NE(shown.find("[SampleGame] summary: modules"), std::string::npos) << shown;

  // Nothing it started is left running. (Their ports say less: on a busy
  // machine another program may have been given the same port since.)
  for (const char* server : {"room-server.pid", "channel.pid"}) {
    SCOPED_TRACE(server);
    const pid_t pid = std::stoi(common::ReadFile(work / server));
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
  }
}

// Releases signed with another key set than the client's (a client left
// built with other keys): the player's run stops at start-up, and one line
// of its log says why and names the client's key set.
TEST_F(MainJob, AClientBuiltWithOtherKeysSaysSoInOneLine) {
  const fs::path foreign = temp.path() / "foreign-keys";
  e2e::ChildProcess keygen({ROOMSHELL_RELEASE_PATH, "keygen", "--out", foreign.string()},
                           temp.path() / "keygen.err");
  keygen.ReadRest();
  ASSERT_EQ(keygen.Wait(), 0) << common::ReadFile(temp.path() / "keygen.err");
  const std::string own_keys = common::ReadFile(ROOMSHELL_RELEASE_KEY_FILE);
  const size_t id = own_keys.find("\"key_id\"");
  ASSERT_NE(id, std::string::npos);
  const std::string key_set = own_keys.substr(own_keys.find('"', own_keys.find(':', id)) + 1, 8);

  EXPECT_NE(
      FinishPlay(*StartPlay("none", "1",
                            {"--keys", (foreign / "release-keys.json").string(), "--signing-key",
                             (foreign / "signing-key.pem").string(), "--", "--seconds", "3"})),
      0);
  const std::string line =
      "[SecureRelease] startup rejected: CryptographicException: the "
      "installed release (" +
      (work / "install" / "secure" / "bootstrap.signed").string() +
      ") is signed with another key than this client's (key set " + key_set +
      "): sign it with the key set the client was built with, or build the "
      "client with its keys (ROOMSHELL_RELEASE_KEYS)";
  EXPECT_EQ(Count(Run(1, "ann"), line), 1) << line << "\n" << session;
  EXPECT_EQ(Count(Run(1, "ann"), "startup rejected"), 1) << session;
}

TEST_F(MainJob, ASecondOnlineRunStartsFromTheCacheWithoutADownload) {
  ASSERT_EQ(Play("cached"), 0) << common::ReadFile(temp.path() / "play.err") << session;
  const std::string second = Run(2);
  ExpectInOrder(
      second,
      {"[SecureRelease] cached release 2 verified", "[SecureRelease] channel release 2 verified",
       "[SampleGame] game started: release 2",
       "[SampleGame] summary: modules base/base_script 1.0.2, base/embed 1.0.0, "
       "extend/duel 1.0.0"},
      "cached run");
  EXPECT_EQ(Count(second, "[serve] GET /Android/bootstrap.signed 200"), 1u) << second;
  EXPECT_EQ(Count(second, "[serve] GET"), 1u) << second;  // the manifest only
}

TEST_F(MainJob, TwoPlayersMeetTalkByVoiceAndOneRestartsAndComesBack) {
  ASSERT_EQ(Play("none", "2"), 0) << common::ReadFile(temp.path() / "play.err") << session;
  const std::string ann = Run(1, "ann");
  const std::string bob = Run(1, "bob");
  for (const std::string* log : {&ann, &bob}) {
    ExpectInOrder(*log,
                  {"[SecureRelease] adopting release 2 over factory release 1",
                   "[SampleGame] game started: release 2", "[SampleGame] WeChat login succeeded",
                   "[SampleGame] joined room 1001 with "},
                  "both players");
  }
  // Who sat down first is up to the two processes; the first one meets the
  // other as it comes in.
  const bool ann_first = ann.find("[SampleGame] joined room 1001 with ann\n") != std::string::npos;
  EXPECT_NE(ann_first,
            ann.find("[SampleGame] joined room 1001 with bob, ann\n") != std::string::npos)
      << ann;
  // ann records, uploads and announces a message; bob fetches it from the
  // voice service and plays it, then restarts the game from Lua and comes
  // back into the room, where ann greets him.
  ExpectInOrder(
      ann,
      {"[SampleGame] chat ann: 大家好！我是 ann", "[SampleGame] recording a voice message (2.0 s)",
       "[SampleGame] voice message uploaded as ", "[SampleGame] loading extend/duel: 100%",
       "[SampleGame] mode extend/duel starts", "[SampleGame] chat bob: 我回来了",
       "[SampleGame] chat ann: 欢迎回来", "[SampleGame] left room 1001",
       "[SampleGame] summary: modules base/base_script 1.0.2, base/embed 1.0.0, "
       "extend/duel 1.0.0",
       "[SampleGame] summary: did recorded voice message ",
       "; took a screenshot; made a share picture; played 骰子模式 (extend/duel)"},
      "ann");
  // bob went and came back once while ann sat at the table.
  ExpectInOrder(ann,
                {"[SampleGame] voice message uploaded as ", "[SampleGame] bob left the room",
                 "[SampleGame] bob joined the room", "[SampleGame] chat bob: 我回来了"},
                "bob's restart, as ann saw it");
  EXPECT_EQ(Count(ann, "[SampleGame] bob joined the room"), ann_first ? 2u : 1u) << ann;
  EXPECT_GE(Count(ann, "[SampleGame] bob left the room"), 1u) << ann;
  EXPECT_NE(bob.find("[SampleGame] chat bob: 大家好！我是 bob"), std::string::npos) << bob;
  ExpectInOrder(
      bob,
      {"[SampleGame] voice message from ann: ", "[SampleGame] playing voice message from ann: ",
       "[SampleGame] restarting the game", "[SecureRelease] cached release 2 verified",
       "[SampleGame] game started: release 2",
       "[SampleGame] autoplay goes on after restart 1 at step 5",
       "[SampleGame] WeChat login succeeded", "[SampleGame] joined room 1001 with ann, bob",
       "[SampleGame] chat bob: 我回来了", "[SampleGame] chat ann: 欢迎回来",
       "[SampleGame] summary: did played the voice message of ann (", "; restarted the game",
       "roomshell runs release 2"},
      "bob");

  // The message on the voice service is the one ann named: 2 s of 16-bit
  // samples at 8000 Hz, deflated.
  const size_t named = ann.find("[SampleGame] voice message uploaded as ");
  ASSERT_NE(named, std::string::npos);
  const size_t start = named + std::string("[SampleGame] voice message uploaded as ").size();
  const std::string name = ann.substr(start, ann.find('\n', start) - start);
  ASSERT_TRUE(name.ends_with("1001ann")) << name;
  const fs::path message = work / "voice" / name;
  ASSERT_TRUE(fs::exists(message)) << message;
  EXPECT_GT(fs::file_size(message), 0u);
  EXPECT_LT(fs::file_size(message), 2u * 8000 * 2);

  // ann's pictures, read back by programs other than the engine: the
  // screen at the profile's size, the share picture fetched from the share
  // service (the channel's 180 x 320 poster) with its thumbnail, and the
  // invitation composed from it with a QR code of the room.
  const fs::path pictures = work / "data-ann";
  ExpectInOrder(ann,
                {"[SampleGame] screenshot saved: " + (pictures / "screenshot.jpg").string(),
                 "[SampleGame] share picture saved: " + (pictures / "qrcodeann.jpg").string(),
                 "[SampleGame] invitation saved: " + (pictures / "invite_ann.jpg").string()},
                "pictures");
  using Size = std::optional<std::pair<int, int>>;
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(pictures / "screenshot.jpg"), Size(std::pair{1280, 720}));
  // The screenshot shows the room as drawn: the green table in the middle,
  // the darker room around it, and many colours (texts, seats, buttons).
  if (auto shot = engine_test::PictureByDjpeg(pictures / "screenshot.jpg")) {
    auto table = shot->At(640, 280);
    auto floor = shot->At(20, 300);
    EXPECT_GT(table[1], table[0] + 40);
    EXPECT_GT(table[1], table[2] + 40);
    EXPECT_LT(floor[0] + floor[1] + floor[2], table[0] + table[1] + table[2]);
    std::set<std::array<int, 3>> colours;
    for (int y = 0; y < shot->height; y += 8) {
      for (int x = 0; x < shot->width; x += 8) colours.insert(shot->At(x, y));
    }
    EXPECT_GT(colours.size(), 100u);
  } else {
    ADD_FAILURE() << "djpeg cannot read the screenshot";
  }
  EXPECT_TRUE(engine_test::JpegSizeByDjpeg(pictures / "screenshot_thumb.jpg"));
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(pictures / "qrcodeann.jpg"), Size(std::pair{180, 320}));
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(pictures / "qrcodeann_thumb.jpg"),
            Size(std::pair{135, 240}));
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(pictures / "invite_ann.jpg"), Size(std::pair{180, 320}));
  EXPECT_EQ(engine_test::QrTextByZbar(pictures / "invite_ann.jpg"),
            std::optional<std::string>("room://1001?from=ann"));
  ExpectInOrder(session, {"[serve] GET /share/poster.png 200"}, "share service");

  // Each player's cache holds release 2; the summary lists what each did.
  for (const char* player : {"ann", "bob"}) {
    SCOPED_TRACE(player);
    EXPECT_TRUE(fs::exists(work / ("data-" + std::string(player)) / "SecurePack" / "v1" /
                           "Android" / "release.signed"));
  }
  ExpectInOrder(session,
                {"== summary of run 1", "   ann (roomshell exit status 0):",
                 "game: did recorded voice message ", "files written: ", "screens kept: ",
                 "   bob (roomshell exit status 0):", "game: did played the voice message of ann",
                 "files written: ", "screens kept: ", "   voice service: " + name,
                 "== the screens of every player: " + (work / "report.html").string()},
                "summary");

  // The picture report shows every screen either player kept, each named in
  // the player's log, and the pictures ann made; its links are relative, so
  // it opens from the file system wherever the folder goes.
  const std::string report = common::ReadFile(work / "report.html");
  for (const std::string player : {"ann", "bob"}) {
    SCOPED_TRACE(player);
    const std::string folder = "captures/run-1-" + player;
    const std::string log = Run(1, player);
    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(work / folder)) {
      const std::string file = entry.path().filename().string();
      EXPECT_NE(report.find("<img src=\"" + folder + "/" + file + "\""), std::string::npos) << file;
      EXPECT_NE(log.find("[ScreenCapture] " + file + "\n"), std::string::npos) << file;
      ++kept;
    }
    EXPECT_GE(kept, 1u);
    EXPECT_EQ(Count(log, "[ScreenCapture] "), kept) << log;
    EXPECT_EQ(Count(report, "<img src=\"" + folder + "/"), kept);
  }
  for (const char* picture : {"screenshot.jpg", "qrcodeann.jpg", "invite_ann.jpg"}) {
    EXPECT_NE(report.find("<img src=\"data-ann/" + std::string(picture) + "\""), std::string::npos)
        << picture;
  }
  EXPECT_EQ(Count(report, "src=\"/"), 0u);
  EXPECT_EQ(Count(report, "href=\"/"), 0u);
}

// make-release, the sample game's release script: arguments it must refuse
// before anything is built, and a plan whose text needs escaping on its way
// into the release description.
TEST(ReleaseScript, RefusesBadArgumentsAndKeepsThePlanTextAsWritten) {
  if (std::string(ROOMSHELL_RELEASE_SIGNING_KEY_FILE).empty()) GTEST_SKIP();
  engine_test::TempDir temp;
  const std::string tool = std::string(ROOMSHELL_BUILD_DIR) + "/tools/release/roomshell-release";
  auto args = [&](std::map<std::string, std::string> changes) {
    std::map<std::string, std::string> options = {
        {"--tool", tool},
        {"--keys", ROOMSHELL_RELEASE_KEY_FILE},
        {"--signing-key", ROOMSHELL_RELEASE_SIGNING_KEY_FILE},
        {"--sequence", "3"},
        {"--channel", "https://127.0.0.1:9"},
        {"--room-server", "127.0.0.1:7"},
        {"--out", (temp.path() / "out").string()}};
    for (const auto& [key, value] : changes) {
      if (value.empty()) {
        options.erase(key);
      } else {
        options[key] = value;
      }
    }
    std::vector<std::string> argv = {"/bin/bash", (kGame / "make-release").string()};
    for (const auto& [key, value] : options) {
      argv.push_back(key);
      argv.push_back(value);
    }
    return argv;
  };
  struct Case {
    std::map<std::string, std::string> changes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"--sequence", "1x"}}, "--sequence must be a number"},
      {{{"--sequence", "-1"}}, "--sequence must be a number"},
      {{{"--out", ""}}, "--out is required"},
      {{{"--signing-key", ""}}, "--signing-key is required"},
      {{{"--channel", "https://127.0.0.1:9/\"x"}}, "unexpected character"},
      {{{"--room-server", "127.0.0.1:7|s/x/y/"}}, "unexpected character"},
      {{{"--voice-upload", "http://a/&b"}}, "unexpected character"},
      {{{"--colour", "red"}}, "unknown option --colour"},
      {{{"--autoplay", "/nonexistent/plan.json"}}, "is not a file"},
      {{{"--out", (temp.path() / "keep").string()}},
       "holds no release made here; not replacing it"},
  };
  // A folder of someone else's that --out names is left alone.
  common::AtomicReplace(temp.path() / "keep" / "notes.txt", "mine");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    e2e::ChildProcess script(args(c.changes), temp.path() / "err");
    EXPECT_EQ(script.Wait(), 2);
    EXPECT_NE(common::ReadFile(temp.path() / "err").find(c.error), std::string::npos)
        << common::ReadFile(temp.path() / "err");
    EXPECT_FALSE(fs::exists(temp.path() / "out"));
  }
  EXPECT_EQ(common::ReadFile(temp.path() / "keep" / "notes.txt"), "mine");

  // Characters that mean something to the substitution stay as they are.
  const std::string plan =
      R"({"think": 1, "players": {"*": {"steps": [{"chat": "a&b|c\\d /e"}]}}})";
  common::AtomicReplace(temp.path() / "plan.json", plan);
  e2e::ChildProcess script(args({{"--autoplay", (temp.path() / "plan.json").string()}}),
                           temp.path() / "err");
  script.ReadRest();
  ASSERT_EQ(script.Wait(), 0) << common::ReadFile(temp.path() / "err");
  const std::string description = common::ReadFile(temp.path() / "out" / "src" / "release.json");
  EXPECT_NE(description.find(R"("autoplay": )" + plan), std::string::npos) << description;
  EXPECT_NE(common::ReadFile(temp.path() / "out" / "src" / "modules" / "base_script" / "lua" /
                             "game" / "build_info.lua")
                .find("release 3"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(temp.path() / "out" / "channel" / "Android" / "bootstrap.signed"));
  EXPECT_TRUE(fs::exists(temp.path() / "out" / "install" / "secure" / "bootstrap.signed"));
}

TEST(PlayScript, RefusesAWorkFolderThatHoldsSomethingElse) {
  engine_test::TempDir temp;
  common::AtomicReplace(temp.path() / "mine" / "channel" / "notes.txt", "mine");
  e2e::ChildProcess play({"/bin/bash", kPlay.string(), "--bin", ROOMSHELL_BUILD_DIR, "--work",
                          (temp.path() / "mine").string()},
                         temp.path() / "err");
  play.ReadRest();
  EXPECT_EQ(play.Wait(), 2);
  EXPECT_NE(common::ReadFile(temp.path() / "err").find("holds no earlier run; not using it"),
            std::string::npos);
  EXPECT_EQ(common::ReadFile(temp.path() / "mine" / "channel" / "notes.txt"), "mine");
}

// The room server goes away in the middle of a session and comes back on
// the same port: the game says it lost the connection, connects again by
// itself, logs in, takes its seat again and plays on to a clean quit.
TEST_F(MainJob, ReconnectsAndRejoinsWhenTheRoomServerComesBack) {
  std::unique_ptr<e2e::ChildProcess> play;
  const std::optional<int> port = StartSeated(play);
  ASSERT_TRUE(port);
  const pid_t server = std::stoi(common::ReadFile(work / "room-server.pid"));
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  // The same address again once the old server has let go of it.
  for (int i = 0; i < 500 && Listening(*port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  e2e::ChildProcess again({std::string(ROOMSHELL_BUILD_DIR) + "/tools/server/roomshell-server",
                           "--port", std::to_string(*port)},
                          temp.path() / "server-again.err");
  ASSERT_EQ(again.ReadLine(), std::to_string(*port));

  ASSERT_EQ(FinishPlay(*play), 0) << session;
  const std::string log = Run(1, "ann");
  ExpectInOrder(
      log,
      {"[SampleGame] joined room 1001 with ann", "[SampleGame] connection to 127.0.0.1:",
       "; trying again", "[SampleGame] connected to 127.0.0.1:", "[SampleGame] logged in as ann",
       "[SampleGame] joining room 1001", "[SampleGame] joined room 1001 with ann",
       "[SampleGame] left room 1001", "[SampleGame] summary: modules base/base_script 1.0.2"},
      "reconnect");
  EXPECT_EQ(Count(log, "[SampleGame] logged in as ann"), 2u) << log;
  // The shell logs the reset connection; the game itself raised nothing.
  EXPECT_EQ(Count(log, "ERROR [SampleGame]"), 0u) << log;
  EXPECT_EQ(Count(log, "traceback"), 0u) << log;
}

// Another client at the table announces voice messages the game must not
// take at their word: a name that would reach other paths of the voice
// service, and no name at all. The game fetches neither and plays on.
TEST_F(MainJob, IgnoresAVoiceMessageNameThatReachesElsewhere) {
  std::unique_ptr<e2e::ChildProcess> play;
  const std::optional<int> port = StartSeated(play);
  ASSERT_TRUE(port);
  const std::string script =
      "printf '%s\\n' 'send login {\"user\":\"mallory\"}' 'send join_room {\"room\":1001}' "
      "'send chat {\"text\":\"voice:../upload?name=x\"}' 'send chat {\"text\":\"voice:\"}' | " +
      std::string(ROOMSHELL_BUILD_DIR) +
      "/tools/net/roomshell-net tcp 127.0.0.1:" + std::to_string(*port) + " --validate";
  e2e::ChildProcess mallory({"/bin/bash", "-c", script}, temp.path() / "mallory.err");
  mallory.ReadRest(std::chrono::seconds(30));
  EXPECT_EQ(mallory.Wait(std::chrono::seconds(30)), 0)
      << common::ReadFile(temp.path() / "mallory.err");

  ASSERT_EQ(FinishPlay(*play), 0) << session;
  const std::string log = Run(1, "ann");
  ExpectInOrder(log,
                {"[SampleGame] mallory joined the room",
                 "[SampleGame] voice message from mallory with an unusable name; ignored",
                 "[SampleGame] voice message from mallory with an unusable name; ignored",
                 "[SampleGame] summary: modules base/base_script 1.0.2"},
                "hostile chat");
  EXPECT_EQ(Count(log, "playing voice message"), 0u) << log;
  EXPECT_EQ(Count(log, "traceback"), 0u) << log;
  EXPECT_EQ(Count(session, "voice: served"), 0u);
}

// With the channel down from the start the client runs its own copy,
// release 1, without a download; the extension module cannot be had, which
// the player is told after each of three tries, and the game goes on.
TEST_F(MainJob, StartsOnItsOwnCopyWithoutAChannelAndReportsTheMissingExtension) {
  ASSERT_EQ(Play("none", "1", {"--channel-down"}), 0) << session;
  const std::string log = Run(1, "ann");
  ExpectInOrder(
      log,
      {"[SecureRelease] factory release 1 verified",
       "[SecureRelease] channel not reached; staying on release 1",
       "[SecureRelease] module base/base_script 1.0.1 ready",
       "[SecureRelease] module base/embed 1.0.0 ready", "[SampleGame] game started: release 1",
       "[SampleGame] joined room 1001 with ann",
       "[SampleGame] loading extend/duel failed: ", "[SampleGame] message: 骰子模式加载失败：",
       "。点击确定重试。", "[SampleGame] loading extend/duel again (try 2)",
       "[SampleGame] loading extend/duel again (try 3)",
       "[SampleGame] loading extend/duel failed: ", "[SampleGame] left room 1001",
       "[SampleGame] summary: modules base/base_script 1.0.1, base/embed 1.0.0\n"},
      "channel down");
  EXPECT_EQ(Count(log, "[SampleGame] loading extend/duel failed: "), 3u) << log;
  EXPECT_EQ(Count(log, "[SampleGame] mode extend/duel starts"), 0u) << log;
  EXPECT_EQ(Count(Run(1), "[serve]"), 0u);
}

// The game's answer to connect codes it can meet: each failure is told to
// the player, the network kind is retried first, and the autoplay player
// gives up after three logins and still quits cleanly with its summary.
TEST_F(MainJob, TellsThePlayerWhyItCannotConnectAndQuitsCleanly) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> steps;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::vector<Case> cases = {
      {"handshake refused",
       {"--server-option", "--refuse-validate"},
       {"code 1, 服务器拒绝了连接验证\n", "[SampleGame] message: 服务器拒绝了连接验证",
        "[SampleGame] screen: Login", "code 1, 服务器拒绝了连接验证\n",
        "code 1, 服务器拒绝了连接验证\n", "[SampleGame] autoplay: login failed 3 times, giving up",
        "[SampleGame] summary: player ann, room 1001",
        "[SampleGame] summary: modules base/base_script 1.0.2"}},
      {"nothing listening",
       {"--room-address", closed},
       {"connecting to " + closed + " (attempt 1)",
        "code 3, 无法连接服务器，请检查网络; trying again",
        "connecting to " + closed + " (attempt 2)",
        "code 3, 无法连接服务器，请检查网络; trying again",
        "connecting to " + closed + " (attempt 4)", "code 3, 无法连接服务器，请检查网络\n",
        "[SampleGame] message: 无法连接服务器，请检查网络", "[SampleGame] screen: Login",
        "[SampleGame] autoplay: login failed 3 times, giving up",
        "[SampleGame] summary: modules base/base_script 1.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Play("none", "1", c.options), 0) << session;
    const std::string log = Run(1, "ann");
    ExpectInOrder(log, c.steps, c.name);
    EXPECT_EQ(Count(log, "[SampleGame] joined room"), 0u) << log;
    fs::remove_all(work);
  }
}

// Both players at one table across an emulated mobile link (4g) that goes
// down for 4 s once both sit in the room. The game, told to count 2 s of
// silence as a lost server, reports the loss, connects again by itself,
// logs in and takes its seat again, and the chat goes on to a clean quit.
// (A shorter silence makes a loaded machine's late frames look like
// outages too.) Skipped where network namespaces cannot be made.
TEST_F(MainJob, KeepsTheTableThroughAFlakyMobileLink) {
  const fs::path netem = fs::path(ROOMSHELL_SOURCE_DIR) / "scripts" / "netem";
  {
    e2e::ChildProcess check({"/bin/bash", netem.string(), "check"}, temp.path() / "check.err");
    check.ReadRest();
    if (check.Wait() != 0) GTEST_SKIP() << common::ReadFile(temp.path() / "check.err");
  }
  // The outage comes when asked for (SIGUSR1 to scripts/netem).
  wrapper = {"/usr/bin/env",
             "NETEM_FLAKY_UP=0",
             "NETEM_FLAKY_DOWN=4",
             "/bin/bash",
             netem.string(),
             "run",
             "flaky",
             "--"};
  std::unique_ptr<e2e::ChildProcess> play = StartPlay("none", "2", {"--netem", "--silence", "2"});
  bool seated = false;
  while (auto line = play->ReadLine(std::chrono::seconds(60))) {
    if (line->find("[SampleGame] joined room 1001 with ann, bob") != std::string::npos) {
      seated = true;
      break;
    }
  }
  ASSERT_TRUE(seated) << common::ReadFile(work / "session.log");
  play->Signal(SIGUSR1);
  ASSERT_EQ(FinishPlay(*play), 0) << common::ReadFile(temp.path() / "play.err") << session;
  EXPECT_NE(common::ReadFile(temp.path() / "play.err").find("netem: link down"), std::string::npos);
  // Whoever noticed the outage: the loss is reported and retried, then a
  // new login and the same table.
  int lost = 0;
  int chats_after = 0;
  for (const std::string name : {"ann", "bob"}) {
    const std::string log = Run(1, name);
    EXPECT_NE(log.find("[SampleGame] summary: modules"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "traceback"), 0u) << log;
    const size_t loss = log.find("[SampleGame] connection to 198.18.0.2:");
    if (loss == std::string::npos) continue;
    ++lost;
    ExpectInOrder(log.substr(loss),
                  {"; trying again",
                   "[SampleGame] connected to 198.18.0.2:", "[SampleGame] logged in as " + name,
                   "[SampleGame] joined room 1001 with ", "[SampleGame] left room 1001"},
                  name + " across the outage");
    chats_after += static_cast<int>(Count(log.substr(loss), "[SampleGame] chat "));
  }
  EXPECT_GE(lost, 1) << session;
  EXPECT_GE(chats_after, 1) << session;
}

// A first start that downloads an update across an emulated mobile link
// going down for 2 s in every 4 s: the update arrives whole, the game
// starts, and a cached start follows (bench/startup-time drives both; its
// figures are not judged here). Skipped where network namespaces cannot be
// made.
TEST(MobileLink, AnUpdateCompletesAcrossAFlakyLink) {
  if (std::string(ROOMSHELL_RELEASE_SIGNING_KEY_FILE).empty())
    GTEST_SKIP() << "the build uses an outside key file; no signing key to make releases with";
  engine_test::TempDir temp;
  const fs::path netem = fs::path(ROOMSHELL_SOURCE_DIR) / "scripts" / "netem";
  {
    e2e::ChildProcess check({"/bin/bash", netem.string(), "check"}, temp.path() / "check.err");
    check.ReadRest();
    if (check.Wait() != 0) GTEST_SKIP() << common::ReadFile(temp.path() / "check.err");
  }
  const fs::path bench = fs::path(ROOMSHELL_SOURCE_DIR) / "bench" / "startup-time";
  e2e::ChildProcess run({"/usr/bin/env",
                         "NETEM_FLAKY_UP=2",
                         "NETEM_FLAKY_DOWN=2",
                         "/bin/bash",
                         netem.string(),
                         "run",
                         "flaky",
                         "--",
                         "/usr/bin/python3",
                         bench.string(),
                         "--netem",
                         "--filler",
                         "2",
                         "--first-runs",
                         "1",
                         "--runs",
                         "1",
                         "--bin",
                         ROOMSHELL_BUILD_DIR,
                         "--keys",
                         ROOMSHELL_RELEASE_KEY_FILE,
                         "--signing-key",
                         ROOMSHELL_RELEASE_SIGNING_KEY_FILE,
                         "--work",
                         (temp.path() / "work").string(),
                         "--json"},
                        temp.path() / "run.err");
  // A guard against a hang, not a speed check: a sanitized shell on a busy
  // machine takes minutes to fetch across a link that is down half the time.
  const std::string out = run.ReadRest(std::chrono::seconds(420));
  ASSERT_EQ(run.Wait(std::chrono::seconds(60)), 0)
      << out << common::ReadFile(temp.path() / "run.err");
  const std::string err = common::ReadFile(temp.path() / "run.err");
  EXPECT_NE(err.find("netem: link down"), std::string::npos) << err;
  // The package of 2 MiB and more came from the channel and crossed the
  // link (what the channel wrote into a connection that then broke off
  // counts as served, not as crossed).
  const std::optional<int> served = NumberAfter(out, "\"first_start_served_bytes\": ");
  const std::optional<int> crossed = NumberAfter(out, "\"first_start_link_bytes\": ");
  ASSERT_TRUE(served && crossed) << out;
  EXPECT_GT(*served, 2 * 1024 * 1024) << out;
  EXPECT_GT(*crossed, 2 * 1024 * 1024) << out;
}

}  // namespace
