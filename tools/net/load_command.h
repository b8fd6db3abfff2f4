// The load commands of roomshell-net, parsed and run here so the console's
// main stays about the console:
//   roomshell-net load HOST:PORT --clients N [--room-size K] [--chat-every S]
//                 [--duration S] [--ramp S] [--text-bytes N] [--json] [--echo]
//   roomshell-net echo-server [--host IP] [--port N] [--threads N]
// Each returns the process's exit status: load 0 when every client joined,
// every expected event arrived and no server error was seen, else 1;
// echo-server 0 once a signal ends it, 1 when it cannot listen; 2 for a
// bad command line (named on standard error before the usage). --help prints
// the command's usage on standard output and exits 0.
#pragma once

namespace load_tool {

// The usage lines, each beginning "usage: ".
extern const char* const kLoadUsage;
extern const char* const kEchoServerUsage;

int RunLoadCommand(int argc, char** argv);
int RunEchoServerCommand(int argc, char** argv);

}  // namespace load_tool
