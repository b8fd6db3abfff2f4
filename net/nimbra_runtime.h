// NimbraRuntime: the hook the application host calls on awake (init), every
// frame (update) and on quit (destroy), all on the main thread.
//
// init() routes the network client's log lines by level: ERROR to the
// output's error sink, WARN to its warning sink, every other level to its
// plain sink. The output is set with setLogOutput() (the application wires
// its log there); until then, and for any sink left empty, lines go to
// standard error.
#pragma once

#include <functional>
#include <string>

namespace nimbra::client {

struct NimbraLogOutput {
  std::function<void(const std::string&)> plain;
  std::function<void(const std::string&)> warning;
  std::function<void(const std::string&)> error;
};

class NimbraRuntime {
 public:
  static void setLogOutput(NimbraLogOutput output);
  static void init();
  // Polls every registered client, unless destroyed.
  static void update();
  // The first call kills every client; later calls do nothing.
  static void destroy();

 private:
  static inline bool _destroy = false;
};

}  // namespace nimbra::client
