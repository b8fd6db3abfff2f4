// The roomshell command line: accepted forms, refusals and the help text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_line.h"

namespace roomshell {

namespace {

using Args = std::vector<std::string>;

// The two options the parser insists on, so this list is by itself an accepted command line. Tests
// that need them absent or broken spell out their own arguments.
const Args kRequired = {"--install-dir", "/opt/client", "--data-dir", "/var/client"};

// Copies the required options and puts `extra` after them. The order matters: With({"--frames"})
// ends in "--frames", so nothing follows it that could be taken for its value.
Args With(Args extra) {
  Args args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(CommandLineTest, AcceptsEveryOption) {
  // Both spellings of a value are covered: as the next argument ("--frames", "120") and joined by
  // an equals sign ("--seconds=2.5"). The flags --virtual-time and --window are each followed
  // directly by another option, which must not be swallowed as their value.
  auto r = ParseCommandLine(With({"--ca-file",
                                  "/etc/extra.pem",
                                  "--device",
                                  "phone.json",
                                  "--frames",
                                  "120",
                                  "--seconds=2.5",
                                  "--virtual-time",
                                  "--log-level",
                                  "warning",
                                  "--window",
                                  "--window-scale",
                                  "0.5",
                                  "--capture",
                                  "shots",
                                  "--capture-rate=10",
                                  "--script-budget",
                                  "0.5",
                                  "--profile",
                                  "run.json"}));
  // An empty error means the line was accepted. ASSERT stops here otherwise, since the options of
  // a refused line would only add noise.
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.install_dir, "/opt/client");
  EXPECT_EQ(r.options.data_dir, "/var/client");
  EXPECT_EQ(r.options.ca_file, "/etc/extra.pem");
  EXPECT_EQ(r.options.device_file, "phone.json");
  EXPECT_EQ(r.options.frames, 120);
  // Exact comparison is fine here: 2.5 and 0.5 have exact binary forms, so parsing does not round
  // them.
  EXPECT_EQ(r.options.seconds, 2.5);
  EXPECT_TRUE(r.options.virtual_time);
  EXPECT_EQ(r.options.log_level, engine::LogLevel::Warning);
  EXPECT_TRUE(r.options.window);
  EXPECT_EQ(r.options.window_scale, 0.5);
  EXPECT_EQ(r.options.capture_dir, "shots");
  EXPECT_EQ(r.options.capture_rate, 10);
  EXPECT_EQ(r.options.profile_file, "run.json");
  EXPECT_EQ(r.options.script_budget, 0.5);
  EXPECT_FALSE(r.options.help);
}

TEST(CommandLineTest, DefaultsRunWithoutBoundOnTheRealClock) {
  auto r = ParseCommandLine(kRequired);
  ASSERT_EQ(r.error, "");
  // Neither bound is set, so neither a frame count nor a time ends the run.
  EXPECT_FALSE(r.options.frames);
  EXPECT_FALSE(r.options.seconds);
  EXPECT_FALSE(r.options.virtual_time);
  EXPECT_EQ(r.options.log_level, engine::LogLevel::Info);
  // Headless, with no pictures.
  EXPECT_FALSE(r.options.window);
  EXPECT_EQ(r.options.capture_dir, "");
  // The rate has its default even when no capture is asked for.
  EXPECT_EQ(r.options.capture_rate, 4);
  EXPECT_FALSE(r.options.script_budget) << "the profile's or the shell's default";
}

TEST(CommandLineTest, RefusesBadArguments) {
  // `args` is the whole command line, not just the extras, so a case can leave kRequired out.
  struct Case {
    Args args;
    std::string error;
  };
  // Some values are numbers to a parser yet still refused: "nan" fails every ordered comparison,
  // so a plain `x < 0` check would let it through, and "1e400" is beyond the largest double, about
  // 1.8e308.
  const std::vector<Case> cases = {
      {With({"--frames", "ten"}), "bad value for --frames: \"ten\""},
      {With({"--frames", "-1"}), "bad value for --frames: \"-1\""},
      {With({"--seconds", "nan"}), "bad value for --seconds: \"nan\""},
      {With({"--seconds", "1e400"}), "bad value for --seconds: \"1e400\""},
      {With({"--log-level", "debug"}), "bad value for --log-level: \"debug\""},
      {With({"--frames"}), "--frames needs a value (N)"},
      {With({"--virtual-time=yes"}), "--virtual-time takes no value"},
      {With({"--device"}), "--device needs a value (FILE)"},
      {With({"--phone"}), "unknown option --phone"},
      {With({"--window-scale", "0"}), "bad value for --window-scale: \"0\""},
      {With({"--window-scale", "-1"}), "bad value for --window-scale: \"-1\""},
      {With({"--window=yes"}), "--window takes no value"},
      {With({"--capture", ""}), "bad value for --capture: \"\""},
      {With({"--capture-rate", "0"}), "bad value for --capture-rate: \"0\""},
      {With({"--capture-rate", "inf"}), "bad value for --capture-rate: \"inf\""},
      {With({"--script-budget", "-1"}), "bad value for --script-budget: \"-1\""},
      {With({"extra"}), "unknown option extra"},
      {{"--install-dir", "/opt/client"}, "--install-dir and --data-dir are required"},
      {{"--install-dir", "", "--data-dir", "/d"}, "bad value for --install-dir: \"\""},
  };
  // The full message is compared, so rewording one in the parser means changing it here. EXPECT
  // lets the remaining cases run after a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCommandLine(c.args).error, c.error) << c.error;
  }
}

TEST(CommandLineTest, HelpNeedsNothingElseAndNamesEveryOption) {
  // Passed without kRequired: asking for help lifts the demand for the two folders.
  auto r = ParseCommandLine({"--help"});
  EXPECT_TRUE(r.options.help);
  EXPECT_EQ(r.error, "");
  const std::string help = CommandLineHelp();
  for (const char* name :
       {"--install-dir", "--data-dir", "--ca-file", "--device", "--frames", "--seconds",
        "--virtual-time", "--log-level", "--window", "--window-scale", "--capture",
        "--capture-rate", "--script-budget", "--help"}) {
    // The streamed name tells which option the text lacks.
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

}  // namespace

}  // namespace roomshell
