// The conventions every program of the build and each of its commands keep:
// --help prints the usage on standard output and exits 0; a refused command
// line names the option (or the command) on standard error and exits 2,
// with nothing on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

// The two streams are kept apart because both tests below check which one a text arrived on and
// that the other stayed empty.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Standard output is read to its end before the wait, and the error file is read only once the
// child has exited, so its text is complete. Each run uses the same file name in dir, so runs that
// share a dir must follow one another and not overlap.
Outcome RunProgram(const std::vector<std::string>& argv, const engine_test::TempDir& dir) {
  const auto err_file = dir.path() / "stderr";
  e2e::ChildProcess child(argv, err_file);
  Outcome run;
  run.out = child.ReadRest();
  run.status = child.Wait();
  run.err = common::ReadFile(err_file);
  return run;
}

// For failure traces only: the parts are joined by single spaces without quoting, so an argument
// that contains a space can't be told from two.
std::string Joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

const std::string kRoomshell = ROOMSHELL_PATH;
const std::string kRelease = ROOMSHELL_RELEASE_PATH;
const std::string kNet = ROOMSHELL_NET_PATH;
const std::string kServer = ROOMSHELL_SERVER_PATH;

TEST(ToolConventionsTest, EveryProgramAndCommandAnswersHelpOnStandardOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::string usage;  // how the printed usage begins
  };
  // A vector rather than an array, since the loops below add a case for each command: 4 + 9 + 4 =
  // 17 in all.
  std::vector<Case> cases = {
      {{kRoomshell, "--help"}, "usage: roomshell --install-dir DIR --data-dir DIR"},
      {{kRelease, "--help"}, "usage: roomshell-release COMMAND"},
      {{kNet, "--help"}, "usage: roomshell-net tcp HOST:PORT"},
      {{kServer, "--help"}, "usage: roomshell-server "},
  };
  // The verb goes into both the command line and the expected usage, so a command that answers
  // with the program's general usage fails. For "sign" the output must begin with "usage:
  // roomshell-release sign".
  for (const char* verb :
       {"keygen", "build", "bundle", "sign", "verify", "decrypt", "index", "serve", "stubs"}) {
    cases.push_back({{kRelease, verb, "--help"}, std::string("usage: roomshell-release ") + verb});
  }
  for (const char* command : {"tcp", "http", "load", "echo-server"}) {
    cases.push_back({{kNet, command, "--help"}, std::string("usage: roomshell-net ") + command});
  }
  engine_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.argv));
    const Outcome run = RunProgram(c.argv, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the beginning is compared, so the rest of a help text can change without touching this
    // test.
    EXPECT_TRUE(run.out.starts_with(c.usage)) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

TEST(ToolConventionsTest, ARefusedCommandLineNamesTheOptionAndExitsTwo) {
  struct Case {
    std::vector<std::string> argv;
    std::string named;  // what standard error says
  };
  // Options belong to a command: --session is unknown to tcp, while http knows it and asks for its
  // value. The numbers sit just or well outside their range, such as port 70000 above 65535 and a
  // count of 0. An unknown option is reported even when required ones are missing too, as with
  // --no-such.
  const Case cases[] = {
      {{kRoomshell, "--install-dir", "i", "--data-dir", "d", "--frames", "x"},
       "bad value for --frames: \"x\""},
      {{kRoomshell, "--no-such"}, "unknown option --no-such"},
      {{kRoomshell, "--data-dir", "d"}, "--install-dir and --data-dir"},
      {{kRelease, "frobnicate"}, "error: usage: unknown command frobnicate"},
      {{kRelease, "verify", "release.signed"}, "error: usage: missing --keys"},
      {{kRelease, "build", "release.json", "--bogus", "v"}, "error: usage: unknown option --bogus"},
      {{kRelease, "index", "tiny.pack", "--start"}, "error: usage: --start needs a value"},
      {{kRelease, "serve", "channel", "--port", "70000"},
       "error: usage: --port must be a number from 0 to 65535"},
      {{kRelease, "decrypt", "--keys", "k", "--out", "o"},
       "error: usage: expected exactly one file argument"},
      {{kNet, "udp", "x"}, "unknown command udp"},
      {{kNet, "tcp", "127.0.0.1:1", "--read-timeout", "0"}, "bad value for --read-timeout: \"0\""},
      {{kNet, "tcp", "127.0.0.1:1", "--session", "s"}, "unknown option --session"},
      {{kNet, "http", "http://127.0.0.1:1/game", "--session"}, "--session needs a value"},
      {{kNet, "load", "127.0.0.1:1", "--clients", "0"}, "bad value for --clients: \"0\""},
      {{kNet, "echo-server", "--threads", "0"}, "bad value for --threads: \"0\""},
      {{kServer, "--queue-bytes", "0"}, "bad value for --queue-bytes: \"0\""},
      {{kServer, "--bogus"}, "unknown option --bogus"},
  };
  engine_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.argv));
    const Outcome run = RunProgram(c.argv, dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    // The roomshell-release cases already have "usage: " in their expected text, so this check
    // adds something only for the other programs, which must print it besides the named error.
    EXPECT_NE(run.err.find("usage: "), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
