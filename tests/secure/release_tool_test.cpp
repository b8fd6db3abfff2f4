// The packager as a person runs it: the real roomshell-release program on
// real files, its output read back with the client's own code.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/json.h"
#include "secure/secure_release_crypto.h"
#include "tests/support/release_fixture.h"
#include "tools/release/release_builder.h"

// POSIX leaves this declaration to the program. Both ways of starting the tool hand it on, so the
// tool sees the environment of the test process.
extern char** environ;

namespace roomshell {

namespace {

namespace fs = std::filesystem;
using common::Json;

// The status is the tool's exit code, or -1 when it could not be started or was ended by a signal,
// so a crash is never mistaken for an ordinary failure with status 1.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  // Takes off the closing newlines and returns what follows the last one left: "note\nerror: x\n"
  // gives "error: x". A single line comes back whole, and empty output gives an empty string.
  std::string LastErrorLine() const {
    std::string e = err;
    while (!e.empty() && e.back() == '\n') e.pop_back();
    return e.substr(e.rfind('\n') == std::string::npos ? 0 : e.rfind('\n') + 1);
  }
};

// Gives each test a folder of its own with a key set in it, and runs the tool as a child process
// on files there. SetUp writes the keys, SampleRelease the sources and description, and Tool
// returns the exit status and output. GoogleTest makes a new fixture object for each test, so
// files do not carry over from one to another.
class ReleaseToolTest : public ::testing::Test {
 protected:
  // The tool with a file size limit of its own (SIGXFSZ ignored, so a write
  // past it fails with EFBIG as on a full disk); this process keeps none.
  // Standard output and error both end up in `err`.
  ToolRun ToolOnAFullDisk(const std::vector<std::string>& args, rlim_t file_bytes) {
    std::vector<std::string> all = {ROOMSHELL_RELEASE_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, which must not change or go away before exec.
    // The array is built before the fork because allocating memory in the child is not
    // async-signal-safe.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its output goes to a pipe, which the limit does not cover.
    int pipe_fds[2];
    // Without a pipe the default result is returned, whose status of -1 matches no exit code a
    // test expects.
    if (::pipe(pipe_fds) != 0) return {};
    ToolRun run;
    // Forking leaves room to set a resource limit in the child alone, for which posix_spawn has no
    // standard action.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::dup2(pipe_fds[1], 1) < 0 || ::dup2(pipe_fds[1], 2) < 0) ::_exit(126);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      // An ignored signal stays ignored across exec, unlike one with a handler, so the tool
      // inherits this setting. With the default action the signal would kill it before it could
      // report the failed write.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &ignore, nullptr);
      // Soft and hard limit are the same, so the tool cannot raise its own limit without
      // privileges. The limit is in bytes, applies to each file separately and survives exec.
      rlimit limit{file_bytes, file_bytes};
      // Codes 126 and 127 mark a failed set-up and a failed exec, apart from the 1 that tests
      // expect when the tool itself reports an error.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char buffer[4096];
    // Output is drained before waiting: a child that filled the pipe would block and never exit.
    // The parent has closed its write end by now, otherwise read would never return the 0 that
    // ends this loop.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
      // An interrupted read has lost nothing, so it is tried again; other errors end the reading.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      run.err.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    // After a failed fork there is no child to wait for. The loop above has then seen the end of
    // the pipe at once, and the status stays -1.
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
  }

  // Starts the tool without a limit and keeps its two output streams apart, which the usage and
  // report tests depend on. Both go to files in the test folder that each run empties first, so a
  // result holds the output of its own run.
  ToolRun Tool(const std::vector<std::string>& args) {
    const fs::path out = dir_.path() / "stdout";
    const fs::path err = dir_.path() / "stderr";
    std::vector<std::string> all = {ROOMSHELL_RELEASE_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    // As above, the pointers belong to `all`, which has to outlive the call that starts the child.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these as its descriptors 1 and 2 before the program starts; the test's own
    // output is not redirected.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      // Waiting comes before the files are read, so the tool has finished writing them.
      waitpid(pid, &status, 0);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = common::ReadFile(out);
    run.err = common::ReadFile(err);
    return run;
  }

  // Callers pass nested paths without making the folders first and rely on AtomicReplace to do so.
  // An existing file is replaced, which tests use to alter a sample after it was written.
  fs::path Write(const std::string& relative, const std::string& content) {
    fs::path p = dir_.path() / relative;
    common::AtomicReplace(p, content);
    return p;
  }

  // A release with a base module (resources, Lua files, hidden files) and an
  // extension module.
  fs::path SampleRelease(const std::string& extra_modules = "") {
    // Each call writes these files anew. A test that wants to damage one of them has to do it
    // after calling SampleRelease, or its change is overwritten.
    Write("src/scripts/lua/Main.lua", "function Main() end");
    Write("src/scripts/lua/game/room.lua", "return {}");
    Write("src/scripts/ui/Hotupdate_fui.bytes", "ui-bytes");
    // The next two files cover both ways of being hidden: inside a hidden folder, and as a hidden
    // file among normal ones.
    Write("src/scripts/.git/config", "never packed");
    Write("src/scripts/lua/.cache.lua", "never packed");
    Write("src/extra/sounds/click.wav", "RIFF");
    // The source folders are relative to this description and not to the working directory of the
    // tool. Text in `extra_modules` must begin with a comma because it is spliced in behind the
    // second module. The channel ends in a slash on purpose; the verify report must show it
    // without.
    return Write("RELEASE.json", R"({"platform": "Android", "sequence": 12,
      "channel_url": "https://cdn.example.com/game/",
      "init": {"Android": {"version": "1.2.3"}, "voice_upload_url": "https://v.example.com/u"},
      "modules": [
        {"path": "base/base_script", "version": "1.2.3", "source": "src/scripts"},
        {"path": "extend/extra", "version": "0.0.1", "source": "src/extra"})" +
                                     extra_modules + "]}");
  }

  // The shared test key set, written as the files the tool takes.
  void SetUp() override {
    // The key set is shared instead of generated for each test; the one test that exercises keygen
    // from the start deletes these files first.
    const auto& set = secure_test::TestKeys();
    Write("keys/release-keys.json", set.keys.ToJson());
    Write("keys/signing-key.pem", set.signing_key_pem);
  }
  // A key file that did not sign anything here: another modulus and key id.
  std::string OtherKeys() {
    // Works on a copy, since the shared set is used by other tests. The changed modulus makes
    // signature checks and the match with the signing key fail, and the changed id makes packages
    // look encrypted under a key the tool does not have.
    release::ReleaseKeys other = secure_test::TestKeys().keys;
    other.modulus[100] ^= 1;
    other.key_id = "00000000";
    return Write("other/release-keys.json", other.ToJson()).string();
  }
  std::string Keys() const { return (dir_.path() / "keys" / "release-keys.json").string(); }
  std::string SigningKey() const { return (dir_.path() / "keys" / "signing-key.pem").string(); }
  // The folder is not created in advance, so its absence after a failed build shows that nothing
  // was written.
  std::string Out() const { return (dir_.path() / "out").string(); }

  secure_test::TempDir dir_;
};

// One pass through the whole tool, in which each step reads what an earlier one wrote: keys,
// release, report, decrypted pack, index and nested index. A failed step stops the test, as later
// ones would only repeat the fault.
TEST_F(ReleaseToolTest, KeygenBuildVerifyDecryptIndex) {
  // The files from SetUp have to go, because keygen refuses a folder that already holds something.
  fs::remove_all(dir_.path() / "keys");
  ToolRun keygen = Tool({"keygen", "--out", (dir_.path() / "keys").string()});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  for (const char* name : {"release-keys.json", "signing-key.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / "keys" / name).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner may read and write,
    // nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Read before the second run, so that the comparison below can show the refused run left the key
  // untouched. Replacing it would cut off releases signed under the old one.
  const std::string first_key = common::ReadFile(SigningKey());
  ToolRun again = Tool({"keygen", "--out", (dir_.path() / "keys").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.LastErrorLine().find("error: other: "), std::string::npos);
  EXPECT_EQ(common::ReadFile(SigningKey()), first_key);

  const fs::path release_json = SampleRelease();
  ToolRun build = Tool({"build", release_json.string(), "--keys", Keys(), "--signing-key",
                        SigningKey(), "--out", Out()});
  ASSERT_EQ(build.status, 0) << build.err;

  ToolRun verify = Tool({"verify", Out() + "/channel/Android/bootstrap.signed", "--keys", Keys()});
  ASSERT_EQ(verify.status, 0) << verify.err;
  const Json report = Json::Parse(verify.out);
  EXPECT_EQ(report.At("sequence").AsInt64(), 12);
  EXPECT_EQ(report.At("platform").AsString(), "Android");
  // The description has this address with a closing slash; the parser of the manifest removed it.
  EXPECT_EQ(report.At("channel_url").AsString(), "https://cdn.example.com/game");
  EXPECT_EQ(report.At("payload_hash").AsString().size(), 64u);
  EXPECT_EQ(report.At("init").At("Android").At("version").AsString(), "1.2.3");
  const auto& modules = report.At("modules").AsArray();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].At("path").AsString(), "base/base_script");
  EXPECT_EQ(modules[1].At("version").AsString(), "0.0.1");

  // Installed copy: the manifest and the base module only; the channel has both.
  EXPECT_EQ(common::ReadFile(Out() + "/install/secure/bootstrap.signed"),
            common::ReadFile(Out() + "/channel/Android/bootstrap.signed"));
  for (const Json& m : modules) {
    const std::string url = m.At("url").AsString();
    // A package is named after its own hash, so the name, the hash field and the bytes must all
    // agree. Hash and size are those of the encrypted file, not of the pack inside it.
    EXPECT_EQ(url, "Android/" + m.At("sha256").AsString() + ".enc");
    const std::string package = common::ReadFile(Out() + "/channel/" + url);
    EXPECT_EQ(static_cast<int64_t>(package.size()), m.At("size").AsInt64());
    EXPECT_EQ(SecureReleaseCrypto::Hash(common::AsBytes(package)), m.At("sha256").AsString());
    // Of the two modules, base/base_script must be in the installed copy and extend/extra must be
    // missing there.
    EXPECT_EQ(fs::exists(Out() + "/install/secure/" + url),
              m.At("path").AsString().starts_with("base/"));
  }

  const std::string base_url = modules[0].At("url").AsString();
  const std::string plain = (dir_.path() / "plain.pack").string();
  ToolRun decrypt =
      Tool({"decrypt", Out() + "/channel/" + base_url, "--keys", Keys(), "--out", plain});
  ASSERT_EQ(decrypt.status, 0) << decrypt.err;
  // The build also keeps the unencrypted packs, which gives the decrypted file something to be
  // compared with byte for byte.
  EXPECT_EQ(common::ReadFile(plain), common::ReadFile(Out() + "/packs/base/base_script.pack"));

  ToolRun index = Tool({"index", plain});
  ASSERT_EQ(index.status, 0) << index.err;
  std::vector<Json> lines;
  // Each output line is one JSON object. For "A\nB\n" the loop takes 0 to 1, then 2 to 3, and
  // stops at 4 because no newline follows; a last line without one would be missed and change the
  // count.
  for (size_t at = 0, end; (end = index.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(Json::Parse(index.out.substr(at, end - at)));
  }
  // Four visible and hidden files lie under src/scripts besides the resource, yet two entries come
  // out: the Lua files share one, and the hidden files have none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].At("name").AsString(), "base/base_script/ui/Hotupdate_fui.bytes");
  EXPECT_EQ(lines[1].At("name").AsString(), "lua_pack");
  const std::string pack_bytes = common::ReadFile(plain);
  // Offsets count from the start of the pack, so cutting the file there must give the exact
  // content of the source file.
  EXPECT_EQ(pack_bytes.substr(static_cast<size_t>(lines[0].At("offset").AsInt32()),
                              static_cast<size_t>(lines[0].At("length").AsInt32())),
            "ui-bytes");

  // The entry lua_pack is a pack in its own right. Passing its offset and length makes the tool
  // read that part of the file as an index, with names relative to the lua/ folder.
  ToolRun nested = Tool({"index", plain, "--start", std::to_string(lines[1].At("offset").AsInt32()),
                         "--length", std::to_string(lines[1].At("length").AsInt32())});
  ASSERT_EQ(nested.status, 0) << nested.err;
  EXPECT_NE(nested.out.find("{\"name\":\"Main.lua\","), std::string::npos) << nested.out;
  EXPECT_NE(nested.out.find("{\"name\":\"game/room.lua\","), std::string::npos) << nested.out;
  EXPECT_EQ(nested.out.find(".cache"), std::string::npos) << nested.out;
}

TEST_F(ReleaseToolTest, SignMakesTheEnvelopeOfTheExactBytes) {
  Json payload = secure_test::ValidPayload();
  // The file holds exactly the text of payload.Write(), so the hash reported at the end can be
  // worked out from the same text.
  const fs::path payload_file = Write("payload.json", payload.Write());
  ToolRun sign = Tool({"sign", payload_file.string(), "--signing-key", SigningKey()});
  ASSERT_EQ(sign.status, 0) << sign.err;
  // The standard output of sign is saved unchanged and must be a complete envelope, with nothing
  // else printed beside it.
  const fs::path envelope = Write("bootstrap.signed", sign.out);
  ToolRun verify = Tool({"verify", envelope.string(), "--keys", Keys()});
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(Json::Parse(verify.out).At("payload_hash").AsString(),
            SecureReleaseCrypto::Hash(common::AsBytes(payload.Write())));
  // The same envelope was just accepted for its own platform, so the failure comes from the
  // platform asked for and not from the signature.
  ToolRun other_platform =
      Tool({"verify", envelope.string(), "--keys", Keys(), "--platform", "iOS"});
  EXPECT_EQ(other_platform.LastErrorLine(), "error: data: Wrong release platform/format");
}

TEST_F(ReleaseToolTest, FailuresEndWithTheirKindAndMessage) {
  const fs::path release_json = SampleRelease();
  // A good build has to come first, as the cases below need a real envelope and package to spoil.
  ASSERT_EQ(Tool({"build", release_json.string(), "--keys", Keys(), "--signing-key", SigningKey(),
                  "--out", Out()})
                .status,
            0);
  const std::string envelope = Out() + "/channel/Android/bootstrap.signed";
  // Taking the first entry is enough because the installed copy holds the single base module, so
  // the folder has one package.
  const std::string package =
      Out() + "/install/secure/Android/" +
      fs::directory_iterator(Out() + "/install/secure/Android")->path().filename().string();
  std::string tampered_text = common::ReadFile(package);
  // One flipped bit is enough for the check. The index is in range, since the client accepts no
  // package under 80 bytes.
  tampered_text[40] ^= 1;
  const fs::path tampered = Write("tampered.enc", tampered_text);
  // The explicit length keeps the two zero bytes; built from the literal alone, the string would
  // end after its first byte.
  const fs::path tiny = Write("tiny.pack", std::string("\x05\x00\x00", 3));

  const std::string other_keys = OtherKeys();

  // Similar inputs must fail for different reasons: a changed package gives an authentication
  // error, while an intact one under other keys is refused for its key id. The last case catches a
  // signing key that does not belong to the key file.
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  } cases[] = {
      {{"verify", envelope, "--keys", other_keys}, "error: crypto: Release signature rejected"},
      {{"decrypt", tampered.string(), "--keys", Keys(), "--out", Out() + "/x"},
       "error: crypto: Package authentication rejected"},
      {{"decrypt", package, "--keys", other_keys, "--out", Out() + "/x"},
       "error: crypto: Unknown content key"},
      {{"index", tiny.string()}, "error: data: Invalid package range"},
      {{"build", release_json.string(), "--keys", other_keys, "--signing-key", SigningKey(),
        "--out", Out()},
       "error: crypto: The signing key does not match the key file's modulus"},
  };
  for (const auto& c : cases) {
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.LastErrorLine(), c.last_line) << c.args[0];
  }
  // Both decrypt cases name this file as their output, so neither may leave even a partial plain
  // file behind.
  EXPECT_FALSE(fs::exists(Out() + "/x"));
}

TEST_F(ReleaseToolTest, KeygenOnAFullDiskLeavesNothingAndTheNextRunStartsAfresh) {
  struct Case {
    const char* name;
    // Applies to each file and not to their sum, which is why a value between the sizes of the two
    // files stops the second one alone.
    rlim_t file_bytes;
  } cases[] = {
      {"no file fits", 64},
      // The key file (about 700 bytes) fits, the signing key (about 2.5 KB)
      // does not: the half key set a run used to leave behind.
      {"only the first file fits", 1024},
  };
  // The extra level gives the test a parent folder of its own, where a temporary folder left
  // beside the target would show up.
  const fs::path keys = dir_.path() / "fresh" / "keys";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "fresh");
    fs::create_directories(dir_.path() / "fresh");
    ToolRun full = ToolOnAFullDisk({"keygen", "--out", keys.string()}, c.file_bytes);
    EXPECT_EQ(full.status, 1) << full.err;
    // This is the system's text for EFBIG, so the run failed on the limit and not for some other
    // reason.
    EXPECT_NE(full.LastErrorLine().find("File too large"), std::string::npos) << full.err;
    EXPECT_TRUE(fs::is_empty(dir_.path() / "fresh"));  // no key file, no temporary folder
    // Same target, no limit: anything the failed run had left in the folder would make this one
    // refuse it.
    ToolRun next = Tool({"keygen", "--out", keys.string()});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NO_THROW(release::ReleaseKeys::Load(keys / "release-keys.json"));
    EXPECT_NE(common::ReadFile(keys / "signing-key.pem").find("PRIVATE KEY"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "fresh"))
      names.push_back(e.path().filename());
    // After a success, too, the parent holds the finished folder and nothing else.
    EXPECT_EQ(names, std::vector<std::string>{"keys"});
  }

  // An empty folder is taken; one holding anything else is left alone.
  fs::remove_all(dir_.path() / "fresh");
  fs::create_directories(keys);
  // The closing slash is part of the case: the same folder named that way must work as well.
  ASSERT_EQ(Tool({"keygen", "--out", keys.string() + "/"}).status, 0);
  EXPECT_TRUE(fs::exists(keys / "signing-key.pem"));
  fs::create_directories(dir_.path() / "busy");
  Write("busy/notes.txt", "mine");
  ToolRun busy = Tool({"keygen", "--out", (dir_.path() / "busy").string()});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.LastErrorLine().find("is not an empty folder"), std::string::npos) << busy.err;
  // A refusal must come before anything is written, so not even the key appears next to the other
  // file.
  EXPECT_FALSE(fs::exists(dir_.path() / "busy" / "signing-key.pem"));
}

TEST_F(ReleaseToolTest, NoArgumentsPrintsTheUsageWithStatusTwo) {
  // A call without a command is a usage error: status 2, text on standard error and nothing on
  // standard output, where a script might read it as a result. Asking for help is a success and
  // prints to standard output.
  ToolRun bare = Tool({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("usage: roomshell-release COMMAND"), std::string::npos);
  EXPECT_EQ(bare.out, "");
  ToolRun help = Tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: roomshell-release COMMAND"), std::string::npos);
}

TEST_F(ReleaseToolTest, BuildRefusesReleasesTheClientWouldReject) {
  struct Case {
    const char* what;
    // Runs inside the loop and not while the table is built, because each round first deletes the
    // sources of the one before.
    std::function<fs::path()> make;
    // Compared as a prefix, since some messages go on with a path that the case leaves out.
    std::string last_line;
  } cases[] = {
      {"a non-Lua file under lua/",
       [&] {
         Write("src/scripts/lua/notes.txt", "x");
         return SampleRelease();
       },
       "error: data: Only .lua files belong under lua/: "},
      {"one Lua file in two modules",
       [&] {
         Write("src/twin/lua/Main.lua", "again");
         return SampleRelease(
             R"(,{"path": "extend/twin", "version": "1.0.0", "source": "src/twin"})");
       },
       "error: data: Lua file Main.lua is in both base/base_script and extend/twin"},
      {"no start-up scripts module",
       [&] {
         Write("src/x/a.txt", "x");
         // The path base/other has a valid family, which leaves the missing base/base_script as
         // the fault.
         return Write("RELEASE.json", R"({"platform": "Android", "sequence": 1,
           "channel_url": "https://cdn.example.com", "init": {"Android": {}},
           "modules": [{"path": "base/other", "version": "1.0.0", "source": "src/x"}]})");
       },
       "error: data: Missing startup scripts"},
      {"a module outside base/ and extend/",
       [&] {
         return SampleRelease(R"(,{"path": "tools/x", "version": "1.0.0", "source": "src/extra"})");
       },
       "error: data: Invalid module family"},
      {"a .proto that does not compile",
       [&] {
         // The position 2:9 is the brace: on the second line "message " takes up eight columns and
         // the name should start in the ninth.
         Write("src/scripts/proto/bad.proto", "syntax = \"proto3\";\nmessage {\n}\n");
         return SampleRelease();
       },
       "error: data: protoc cannot compile proto/bad.proto: proto/bad.proto:2:9: Expected message "
       "name."},
      {"a Lua file that does not compile",
       [&] {
         const fs::path release = SampleRelease();
         Write("src/scripts/lua/game/room.lua", "return {\n  seats = 4,\n  name = \n");
         return release;
       },
       "error: data: " + (dir_.path() / "src/scripts/lua/game/room.lua").string() +
           ":4: unexpected symbol near '<eof>'"},
      {"a require of a module no module of the release has",
       [&] {
         const fs::path release = SampleRelease();
         Write("src/scripts/lua/Main.lua",
               "local room = require(\"game.room\")\n-- require \"in.a.comment\"\n"
               "local json = require \"cjson.safe\"\nlocal gone = require('game.gone')\n");
         return release;
       },
       "error: data: " + (dir_.path() / "src/scripts/lua/Main.lua").string() +
           ":4: require \"game.gone\": no module of the release has game/gone.lua"},
      {"a missing source folder",
       [&] {
         return SampleRelease(R"(,{"path": "extend/y", "version": "1.0.0", "source": "nowhere"})");
       },
       "error: data: Release description: source folder of extend/y not found: "},
  };
  for (const auto& c : cases) {
    // Sources and output of the previous case are removed, so that an error belongs to this case
    // and the check for a missing output folder means something. The description needs no removal
    // because each case writes it anew.
    fs::remove_all(dir_.path() / "src");
    fs::remove_all(Out());
    const fs::path release_json = c.make();
    ToolRun run = Tool({"build", release_json.string(), "--keys", Keys(), "--signing-key",
                        SigningKey(), "--out", Out()});
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.LastErrorLine().substr(0, c.last_line.size()), c.last_line) << c.what;
    // A refused release must leave no output folder at all, not even one with part of the files.
    EXPECT_FALSE(fs::exists(Out())) << c.what;
  }
}

TEST_F(ReleaseToolTest, ABuildIntoAnOutputWithTheSameSequenceMustMatchIt) {
  const fs::path release_json = SampleRelease();
  // The same arguments serve all the builds below; between them the files on disk change and
  // nothing else.
  const std::vector<std::string> build = {"build",         release_json.string(), "--keys", Keys(),
                                          "--signing-key", SigningKey(),          "--out",  Out()};
  ASSERT_EQ(Tool(build).status, 0);
  // Kept from the first build, to show later that a refused one did not replace the published
  // manifest.
  const std::string manifest =
      common::ReadFile(dir_.path() / "out/channel/Android/bootstrap.signed");
  // The same release again is the same output.
  ASSERT_EQ(Tool(build).status, 0);
  // Other content under the same sequence is refused, and the output stays.
  Write("src/scripts/lua/game/room.lua", "return { seats = 4 }");
  ToolRun same = Tool(build);
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.LastErrorLine(), "error: data: release 12 is already in " + Out() +
                                      " with other content: a new release must raise its "
                                      "sequence (now 12)");
  EXPECT_EQ(common::ReadFile(dir_.path() / "out/channel/Android/bootstrap.signed"), manifest);
  // A raised sequence goes in.
  Write("RELEASE.json", common::ReadFile(release_json)
                            .replace(common::ReadFile(release_json).find("\"sequence\": 12"), 14,
                                     "\"sequence\": 13"));
  // The changed room.lua is still in place, so the very content refused under 12 is accepted under
  // 13. The replacement length of 14 above is that of the text "sequence": 12 with its quotes.
  EXPECT_EQ(Tool(build).status, 0);
}

TEST(ReleaseLayout, RulesDecideWhereFilesGo) {
  secure_test::TempDir dir;
  const auto put = [&](const std::string& relative, const std::string& text) {
    common::AtomicReplace(dir.path() / relative, text);
  };
  put("lua/b.lua", "b");
  put("lua/a/c.lua", "c");
  put("z.txt", "z");
  put("bundles/hero.bundle", "bundle");
  // The name base/game becomes the prefix of the resource entries, while the files are read
  // straight from the temporary folder.
  const release::ModuleDescription module{"base/game", "1.0.0", dir.path()};

  const auto names = [](const std::vector<release::PackEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  };
  // The entries come out in order of name. Both Lua files are gathered into lua_pack, so neither
  // appears here by itself.
  EXPECT_EQ(
      names(release::ModulePackEntries(module)),
      (std::vector<std::string>{"base/game/bundles/hero.bundle", "base/game/z.txt", "lua_pack"}));

  // A rule that owns a folder takes it away from the resources, and may add
  // generated entries such as a configuration file.
  std::vector<release::LayoutRule> layout;
  layout.reserve(release::DefaultLayout().size() + 1);
  // The rule for bundles/ is put in front of the default ones, which still handle the rest of the
  // module.
  layout.push_back({"bundles", [](const release::ModuleDescription& m, const fs::path& root,
                                  release::ModuleContent& out) {
                      std::string listing;
                      // The order of a directory iterator is unspecified. With one file in the
                      // folder the listing is still the same on each run.
                      for (const auto& f : fs::directory_iterator(root)) {
                        const std::string name = f.path().filename().string();
                        listing.append(name).append("\n");
                        // Name and content are both the rule's own: hero.bundle moves to packs/
                        // and its data becomes a single byte. The file itself is not added a
                        // second time.
                        out.resources.push_back(
                            {std::string(m.path).append("/packs/").append(name), common::Bytes{1}});
                      }
                      // This entry has no file on disk; its content is the list of names collected
                      // in the loop.
                      out.resources.push_back({m.path + "/asset_config.bytes",
                                               common::Bytes(listing.begin(), listing.end())});
                    }});
  for (const release::LayoutRule& rule : release::DefaultLayout()) layout.push_back(rule);
  const auto entries = release::ModulePackEntries(module, layout);
  // The rule added asset_config.bytes last, yet it comes first, so the entries are sorted after
  // the rules have run. No name with bundles/ is left.
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"base/game/asset_config.bytes", "base/game/packs/hero.bundle",
                                      "base/game/z.txt", "lua_pack"}));
  // The last entry is lua_pack. Start 0 and length -1 take in the whole of it, and the names
  // inside are relative to lua/ and sorted, so a/c.lua precedes b.lua.
  const auto lua = SecureReleaseCrypto::Index(entries.back().data, 0, -1);
  ASSERT_EQ(lua.size(), 2u);
  EXPECT_EQ(lua[0].Name, "a/c.lua");
  EXPECT_EQ(lua[1].Name, "b.lua");
}

}  // namespace

namespace {

// Packages are named by the hash of their encrypted bytes, so an unchanged module keeps its
// address only if encrypting it again gives the same bytes. The IV is therefore derived from the
// pack and the keys and not drawn at random.
TEST(ReleaseBuild, UnchangedModulesKeepTheirPackages) {
  secure_test::TempDir dir;
  common::AtomicReplace(dir.path() / "a/lua/Main.lua", "function Main() end");
  common::AtomicReplace(dir.path() / "b/x.txt", "first");
  const auto description = release::ReleaseDescription::FromJson(
      R"({"platform": "Android", "sequence": 3, "channel_url": "https://cdn.example.com",
          "init": {"Android": {}},
          "modules": [{"path": "base/base_script", "version": "1.0.0", "source": "a"},
                      {"path": "extend/b", "version": "1.0.0", "source": "b"}]})",
      dir.path());
  const auto& set = secure_test::TestKeys();
  const auto first = release::BuildRelease(description, set.keys, set.signer);
  const auto again = release::BuildRelease(description, set.keys, set.signer);
  // Equal envelopes need the packs, the encryption and the signature all to repeat exactly for the
  // same input and keys.
  EXPECT_EQ(again.envelope, first.envelope);
  // Touches the second module alone, so of the two addresses compared below one must stay and the
  // other must change.
  common::AtomicReplace(dir.path() / "b/x.txt", "second");
  const auto changed = release::BuildRelease(description, set.keys, set.signer);
  EXPECT_EQ(changed.modules[0].url, first.modules[0].url);
  EXPECT_NE(changed.modules[1].url, first.modules[1].url);
  // Same content, other key: nothing to learn from the IV.
  EXPECT_NE(release::DerivedIv(first.modules[0].pack, set.keys), [&] {
    // Changes one bit of the authentication key in a copy and derives the IV for the same pack; a
    // result equal to the first would mean that the key plays no part in it.
    release::ReleaseKeys other = set.keys;
    other.authentication_key[0] ^= 1;
    return release::DerivedIv(first.modules[0].pack, other);
  }());
}

}  // namespace

}  // namespace roomshell
