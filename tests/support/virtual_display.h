// A virtual X server for a test that shows a window (Xvfb, on a display
// number the server picks itself, stopped with the object), xdotool run on
// it, and environment variables set for a scope (DISPLAY for the programs
// the test starts).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace engine_test {

// Sets an environment variable (or removes it: nullopt) for the scope.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvironmentVariable() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class VirtualDisplay {
 public:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  static constexpr const char* kXdotool = "/usr/bin/xdotool";

  // Starts the server, its messages in `dir`/xvfb.err; display() is empty
  // and error() says why when it cannot start.
  explicit VirtualDisplay(const std::filesystem::path& dir) : dir_(dir) {
    using namespace std::chrono_literals;
    if (!std::filesystem::exists(kXvfb)) {
      error_ = std::string(kXvfb) + " is not installed";
      return;
    }
    // -displayfd 1: the server picks a free display number and prints it
    // once it accepts clients.
    xvfb_ = std::make_unique<e2e::ChildProcess>(
        std::vector<std::string>{kXvfb, "-displayfd", "1", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"},
        dir_ / "xvfb.err");
    std::optional<std::string> number = xvfb_->ReadLine(30s);
    if (!number || number->empty()) {
      error_ = Read(dir_ / "xvfb.err");
      return;
    }
    display_ = ":" + *number;
  }

  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

  // Runs xdotool on the display: its standard output, and its exit status
  // in `status`.
  std::string Xdotool(const std::vector<std::string>& args, int* status = nullptr) const {
    using namespace std::chrono_literals;
    std::vector<std::string> argv = {kXdotool};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvironmentVariable display("DISPLAY", display_);
    e2e::ChildProcess tool(std::move(argv), dir_ / "xdotool.err");
    std::string out = tool.ReadRest(30s);
    const int code = tool.Wait(30s);
    if (status != nullptr) *status = code;
    return out;
  }
  std::string XdotoolErrors() const { return Read(dir_ / "xdotool.err"); }

 private:
  static std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::unique_ptr<e2e::ChildProcess> xvfb_;
  std::string display_;
  std::string error_;
};

}  // namespace engine_test
