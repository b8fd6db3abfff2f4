// roomshell-net: a protocol console for game-server developers.
//
//   roomshell-net tcp HOST:PORT [--validate] [--read-timeout S] [--debug]
//   roomshell-net http URL-PREFIX [--session S] [--debug]
//   roomshell-net load HOST:PORT --clients N ...   (see load_command.h)
//   roomshell-net echo-server [--host IP] [--port N] [--threads N]
//
// Connects through the client's own NimbraClient, reads commands from
// standard input (see NetConsole) and prints connect codes, responses and
// events as JSON lines on standard output; the client's log goes to
// standard error. Exits 0 on "quit" or end of input (after the answers
// still expected have come, or the read time-out has passed), 1 when the
// connection fails, 2 on bad arguments.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/number_text.h"
#include "net/logger.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/nimbra_runtime.h"
#include "tools/net/load_command.h"
#include "tools/net/net_console.h"

namespace {

using nimbra::client::ConnectionProtocol;
using nimbra::client::NetManager;
using nimbra::client::NimbraClient;
using nimbra::client::NimbraRuntime;
using Clock = std::chrono::steady_clock;

constexpr auto kFrame = std::chrono::milliseconds(1);

constexpr const char* kTcpUsage =
    "usage: roomshell-net tcp HOST:PORT [--validate] [--read-timeout S] [--debug]\n";
constexpr const char* kHttpUsage = "usage: roomshell-net http URL-PREFIX [--session S] [--debug]\n";
constexpr const char* kConsoleUsage =
    "commands on stdin: send CMD JSON | send-noreply CMD JSON | wait SECONDS | quit\n";

// The usage of every command; `mode` empty: the whole program's.
std::string UsageText(const std::string& mode) {
  if (mode == "tcp") return std::string(kTcpUsage) + kConsoleUsage;
  if (mode == "http") return std::string(kHttpUsage) + kConsoleUsage;
  // One block: "usage: " begins the first line only, the others keep its width.
  std::string text;
  for (const char* usage :
       {kTcpUsage, kHttpUsage, load_tool::kLoadUsage, load_tool::kEchoServerUsage}) {
    std::string lines = usage;
    if (!text.empty()) lines.replace(0, std::strlen("usage: "), std::strlen("usage: "), ' ');
    text += lines;
  }
  return text + kConsoleUsage;
}

// A refused command line: the reason (naming the option), then the usage,
// on standard error; exit status 2.
int Usage(const std::string& mode, const std::string& reason) {
  std::fprintf(stderr, "roomshell-net: %s\n%s", reason.c_str(), UsageText(mode).c_str());
  return 2;
}

bool AsksForHelp(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// Lines of standard input, read on a thread of their own so the frame loop
// never blocks on the terminal.
class InputLines {
 public:
  InputLines() {
    std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard<std::mutex> lock(_lock);
        _lines.push_back(line);
      }
      std::lock_guard<std::mutex> lock(_lock);
      _eof = true;
    }).detach();  // may stay blocked in a read until the process ends
  }
  // A line, or false; `eof` tells whether more can come.
  bool next(std::string& line, bool& eof) {
    std::lock_guard<std::mutex> lock(_lock);
    eof = _eof && _lines.empty();
    if (_lines.empty()) return false;
    line = std::move(_lines.front());
    _lines.pop_front();
    return true;
  }

 private:
  std::mutex _lock;
  std::deque<std::string> _lines;
  bool _eof = false;
};

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& text) {
  std::fprintf(stderr, "roomshell-net: %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "load") return load_tool::RunLoadCommand(argc, argv);
  if (mode == "echo-server") return load_tool::RunEchoServerCommand(argc, argv);
  if (mode == "--help" || mode == "-h") {
    std::fputs(UsageText("").c_str(), stdout);
    return 0;
  }
  if (mode.empty()) return Usage("", "a command is needed");
  if (mode != "tcp" && mode != "http") return Usage("", "unknown command " + mode);
  if (AsksForHelp(argc, argv, 2)) {
    std::fputs(UsageText(mode).c_str(), stdout);
    return 0;
  }
  if (argc < 3) return Usage(mode, mode == "tcp" ? "tcp needs HOST:PORT" : "http needs URL-PREFIX");
  const std::string target = argv[2];
  std::string session;
  bool hasSession = false;
  NetManager::DebugPrint = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--debug") {
      NetManager::DebugPrint = true;
    } else if (mode == "tcp" && arg == "--validate") {
      NetManager::UseValidateHandshake = true;
    } else if ((mode == "tcp" && arg == "--read-timeout") ||
               (mode == "http" && arg == "--session")) {
      if (i + 1 >= argc) return Usage(mode, arg + " needs a value");
      const char* text = argv[++i];
      if (arg == "--session") {
        session = text;
        hasSession = true;
        continue;
      }
      long seconds = 0;
      if (!common::ParseLong(text, 1, 86400, seconds))
        return Usage(mode, "bad value for --read-timeout: \"" + std::string(text) +
                               "\" (an integer from 1 to 86400)");
      NetManager::ReadTimeOut = static_cast<int32_t>(seconds);
    } else {
      return Usage(mode, (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + arg);
    }
  }

  NimbraRuntime::setLogOutput(
      {[](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); },
       [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); },
       [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); }});
  NimbraRuntime::init();

  auto client = NimbraClient::create(
      target, "roomshell-net", mode == "http" ? ConnectionProtocol::Web : ConnectionProtocol::Tcp);
  if (hasSession) client->setSession(session);
  net_console::NetConsole console(client, &Print);

  // Over TCP nothing is sent before the connection stands: the framer would
  // drop it.
  client->connect();
  while (!console.connected() && !console.failed()) {
    console.poll();
    std::this_thread::sleep_for(kFrame);
  }
  if (console.failed()) {
    NimbraRuntime::destroy();
    return 1;
  }

  InputLines input;
  Clock::time_point waitUntil = Clock::now();
  for (;;) {
    console.poll();
    if (console.failed()) {
      NimbraRuntime::destroy();
      return 1;
    }
    if (Clock::now() < waitUntil) {
      std::this_thread::sleep_for(kFrame);
      continue;
    }
    std::string line;
    bool eof = false;
    if (!input.next(line, eof)) {
      if (eof) break;
      std::this_thread::sleep_for(kFrame);
      continue;
    }
    if (!console.execute(line, &PrintError)) break;
    const double wait = console.takeWait();
    if (wait > 0) {
      waitUntil = Clock::now() +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    }
  }

  // The answers still expected, within the read time-out.
  const auto deadline = Clock::now() + std::chrono::seconds(NetManager::ReadTimeOut.load());
  while (console.outstanding() > 0 && !console.failed() && Clock::now() < deadline) {
    console.poll();
    std::this_thread::sleep_for(kFrame);
  }
  const bool failed = console.failed();
  NimbraRuntime::destroy();
  return failed ? 1 : 0;
}
