// The roomshell command line. Parsing never exits or prints: it returns the
// options, or the help text, or an error message for the caller to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/log.h"

namespace roomshell {

struct CommandLine {
  std::string install_dir;              // read-only files installed with the client
  std::string data_dir;                 // persistent data directory
  std::string ca_file;                  // extra trusted CA certificates (PEM)
  std::string device_file;              // device profile of the simulated phone
  std::optional<int64_t> frames;        // stop after this many frames
  std::optional<double> seconds;        // stop after this much (real or virtual) time
  std::optional<double> script_budget;  // seconds one call into Lua may take (0: no limit)
  bool virtual_time = false;            // manual clock: frames as fast as they run
  std::optional<double> press_ok;       // click a shown start-up OK after this many seconds
  engine::LogLevel log_level = engine::LogLevel::Info;
  bool window = false;       // show the screen in a desktop window
  double window_scale = 1;   // the window's size over the screen's
  std::string capture_dir;   // write a picture of every changed screen here
  double capture_rate = 4;   // at most this many pictures a second
  std::string dev_release;   // --dev: the release description run from its sources
  std::string profile_file;  // write a profile of the run here at its end
  bool help = false;
};

struct CommandLineResult {
  CommandLine options;
  std::string error;  // non-empty: the arguments were refused
};

// `development_mode`: the program has development mode (--dev); without
// it --dev is refused with a line that says so.
CommandLineResult ParseCommandLine(const std::vector<std::string>& args,
                                   bool development_mode = false);
// Makes the install and data folders absolute against the working folder,
// once at start, so that every path built from them later (by the shell or
// by a script from engine.Application.persistentDataPath) means one place.
void ResolveFolders(CommandLine& options);
// The --help text.
std::string CommandLineHelp(bool development_mode = false);

}  // namespace roomshell
