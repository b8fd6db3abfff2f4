/*
 * Turns the argument list into a CommandLine and produces the help text, both from a single table
 * of options. The parser looks each argument up there, settles where its value comes from and lets
 * the entry's `apply` check and store it; the first problem ends parsing with an error text.
 * Required folders are checked once all arguments are read. Making the folders absolute is a
 * separate step, which the parser does not call.
 */
#include "main/command_line.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace roomshell {

namespace {

// `apply` gets an empty view for a flag. It may write its field before refusing the value, so
// options that come with an error are not to be used.
struct Option {
  const char* name;
  const char* value;  // null for a flag
  const char* help;
  std::function<bool(CommandLine&, std::string_view)> apply;  // false: bad value
};

bool ParseCount(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars stops at the first character it cannot use, so the `end` test is what refuses
  // "10x". Overflow shows in `ec`; a leading space or plus sign is refused too.
  return ec == std::errc() && end == text.data() + text.size() && *out >= 0;
}

// A finite number not below 0 (seconds, scales, rates).
bool ParseNumber(std::string_view text, double* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars reads "inf" and "nan" as valid numbers, hence the isfinite test. "1e3" is accepted
  // as 1000.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(*out) && *out >= 0;
}

// An option whose value is a non-empty text stored as it is.
std::function<bool(CommandLine&, std::string_view)> Text(std::string CommandLine::*field) {
  return [field](CommandLine& c, std::string_view v) {
    c.*field = v;
    return !v.empty();
  };
}

// An option whose value is a number of seconds (ParseNumber's rules).
std::function<bool(CommandLine&, std::string_view)> Seconds(
    std::optional<double> CommandLine::*field) {
  return [field](CommandLine& c, std::string_view v) {
    // Parsed into a local so that a refused value leaves the field unset. "0" does set it, which
    // keeps a given zero apart from an option that was not given.
    double s = 0;
    if (!ParseNumber(v, &s)) return false;
    c.*field = s;
    return true;
  };
}

// Built once and never changed, so the parser may hold pointers into it. The order here is the
// order of the help.
const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"--install-dir", "DIR", "read-only directory of the files installed with the client",
       Text(&CommandLine::install_dir)},
      {"--data-dir", "DIR", "persistent data directory (created if missing)",
       Text(&CommandLine::data_dir)},
      {"--ca-file", "FILE",
       "PEM file of CA certificates trusted besides the system's (plain or TRUSTED CERTIFICATE "
       "form)",
       Text(&CommandLine::ca_file)},
      {"--device", "FILE",
       "device profile (JSON) of the simulated phone; without it there is no host activity",
       Text(&CommandLine::device_file)},
      {"--frames", "N", "stop after N frames",
       [](CommandLine& c, std::string_view v) {
         int64_t n = 0;
         if (!ParseCount(v, &n)) return false;
         c.frames = n;
         return true;
       }},
      {"--seconds", "S", "stop after S seconds (virtual seconds with --virtual-time)",
       Seconds(&CommandLine::seconds)},
      {"--script-budget", "S",
       "interrupt a script that runs for more than S seconds of wall time in one call from the "
       "shell (default 5, or the device profile's; 0: never)",
       Seconds(&CommandLine::script_budget)},
      {"--virtual-time", nullptr,
       "manual clock: every frame is 1/60 s of virtual time, run without sleeping "
       "(at most 1000 frames a second while start-up works)",
       [](CommandLine& c, std::string_view) {
         c.virtual_time = true;
         return true;
       }},
      {"--press-ok", "S",
       "click the start-up message's OK once it has been shown S seconds (unattended runs; "
       "otherwise press Enter)",
       Seconds(&CommandLine::press_ok)},
      {"--window", nullptr,
       "show the screen in a desktop window: a mouse press clicks a button, the wheel "
       "scrolls a list, Enter clicks the start-up message's OK, closing the window quits",
       [](CommandLine& c, std::string_view) {
         c.window = true;
         return true;
       }},
      {"--window-scale", "F", "the window's size as F times the screen's (default 1)",
       [](CommandLine& c, std::string_view v) {
         // Both bounds are included: 0.05 and 8 pass, 0 and 9 are refused.
         return ParseNumber(v, &c.window_scale) && c.window_scale >= 0.05 && c.window_scale <= 8;
       }},
      {"--capture", "DIR",
       "write DIR/NNNNNN-SECONDS.png each time the screen changed (created if missing)",
       Text(&CommandLine::capture_dir)},
      {"--capture-rate", "N", "at most N captures a second (default 4)",
       [](CommandLine& c, std::string_view v) {
         // Zero passes ParseNumber but is no usable rate, so it is refused here.
         return ParseNumber(v, &c.capture_rate) && c.capture_rate > 0 && c.capture_rate <= 1000;
       }},
      {"--profile", "FILE",
       "profile the run: the Lua stacks (sampled) and the shell's own phases, written to FILE "
       "as a speedscope file when the run ends",
       Text(&CommandLine::profile_file)},
      {"--log-level", "LEVEL", "stderr log threshold: info, warning, error or none",
       [](CommandLine& c, std::string_view v) { return engine::Log::ParseLevel(v, &c.log_level); }},
      {"--dev", "RELEASE.json",
       "development mode: run the release description's module sources as they are (nothing "
       "verified, nothing written to the store), reload on save; --install-dir is not used and "
       "--data-dir defaults to .roomshell-dev beside the description",
       Text(&CommandLine::dev_release)},
      {"--help", nullptr, "show this help",
       [](CommandLine& c, std::string_view) {
         c.help = true;
         return true;
       }},
  };
  return options;
}

}  // namespace

// Must equal the option's name in the table: the parser and the help both find the development
// option by comparing with it.
constexpr const char* kDevOption = "--dev";

// `args` must not include the program's name, as its first element is already read as an option.
// When an option is repeated, the last value wins.
CommandLineResult ParseCommandLine(const std::vector<std::string>& args, bool development_mode) {
  CommandLineResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    bool inline_value = false;
    // Splits at the first '=' only, so "--data-dir=/a=b" gives the value "/a=b". An argument
    // without leading dashes stays whole and is reported as unknown in full.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    const Option* option = nullptr;
    for (const auto& o : Options()) {
      if (arg == o.name) option = &o;
    }
    // Comes before the checks on the value, so without development mode "--dev" gets this message
    // whether or not a value follows.
    if (option != nullptr && !development_mode && arg == kDevOption) {
      result.error = "--dev: this roomshell is built without development mode";
      return result;
    }
    if (option == nullptr) {
      result.error = "unknown option " + std::string(arg);
      return result;
    }
    // Tests for the '=' rather than for the text after it, so "--window=" is refused as well.
    if (option->value == nullptr && inline_value) {
      result.error = std::string(arg) + " takes no value";
      return result;
    }
    if (option->value != nullptr && !inline_value) {
      if (i + 1 == args.size()) {
        result.error = std::string(arg) + " needs a value (" + option->value + ")";
        return result;
      }
      // The next argument is taken as the value even if it starts with dashes, and the increment
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (!option->apply(result.options, value)) {
      result.error = "bad value for " + std::string(arg) + ": \"" + std::string(value) + "\"";
      return result;
    }
  }
  // "--help" and "--dev" each lift the need for the folders. This runs after the loop because
  // either may come last.
  if (!result.options.help && result.options.dev_release.empty() &&
      (result.options.install_dir.empty() || result.options.data_dir.empty())) {
    result.error = development_mode ? "--install-dir and --data-dir (or --dev) are required"
                                    : "--install-dir and --data-dir are required";
  }
  return result;
}

void ResolveFolders(CommandLine& options) {
  for (std::string* folder : {&options.install_dir, &options.data_dir}) {
    // Empty means the option was not given, and it must still read that way afterwards.
    if (folder->empty()) continue;
    // Relative paths are resolved against the working directory at the time of this call. "." and
    // ".." are removed by text alone, without following links, and the loop below strips trailing
    // slashes but leaves "/" itself: "/data/x/../y/" becomes "/data/y".
    std::string absolute = std::filesystem::absolute(*folder).lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    *folder = std::move(absolute);
  }
}

std::string CommandLineHelp(bool development_mode) {
  std::string text = "usage: roomshell --install-dir DIR --data-dir DIR [options]\n";
  if (development_mode) text += "       roomshell --dev RELEASE.json [options]\n";
  text +=
      "Runs the client headless until it quits, is interrupted, or reaches the\n"
      "bound set by --frames or --seconds.\n\nOptions:\n";
  for (const auto& o : Options()) {
    if (!development_mode && std::string_view(o.name) == kDevOption) continue;
    std::string left = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
    // The help column starts at 24. A left part of 23 characters still gets one space; from 24 on
    // the help moves to a line of its own, indented to the same column.
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "\n" + std::string(24, ' ');
    text += left + o.help + "\n";
  }
  return text;
}

}  // namespace roomshell
