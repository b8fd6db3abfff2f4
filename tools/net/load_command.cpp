#include "tools/net/load_command.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/number_text.h"
#include "common/open_file_limit.h"
#include "tools/net/echo_server.h"
#include "tools/net/load_run.h"

namespace load_tool {

namespace {

// Descriptors the process needs besides one per client.
constexpr uint64_t kSpareDescriptors = 32;

// A refused command line: the reason, then the usage, on standard error.
int Refuse(const char* usage, const std::string& reason) {
  std::fprintf(stderr, "roomshell-net: %s\n%s", reason.c_str(), usage);
  return 2;
}
int LoadUsage(const std::string& reason) { return Refuse(kLoadUsage, reason); }
int EchoServerUsage(const std::string& reason) { return Refuse(kEchoServerUsage, reason); }

// --help anywhere after the command: its usage on standard output.
bool PrintedHelp(int argc, char** argv, const char* usage) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

// HOST:PORT, the host an IPv4 address or a bracketed IPv6 one.
bool Target(const std::string& text, std::string& host, uint16_t& port) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:9000" gives host "::1" and port 9000. A colon in first place means an empty host and is
  // refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  long value = 0;
  if (!common::ParseLong(text.c_str() + colon + 1, 1, 65535, value)) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Blocks SIGINT and SIGTERM in every thread but one that waits for them.
class SignalWaiter {
 public:
  // Threads inherit the signal mask of the thread that starts them, so this object has to exist
  // before any other thread does. sigwait() also needs the signals blocked beforehand.
  SignalWaiter() {
    sigemptyset(&_signals);
    sigaddset(&_signals, SIGINT);
    sigaddset(&_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
  }
  int wait() {
    int received = 0;
    sigwait(&_signals, &received);
    return received;
  }

 private:
  sigset_t _signals;
};

}  // namespace

const char* const kLoadUsage =
    "usage: roomshell-net load HOST:PORT --clients N [--room-size K] [--chat-every S]\n"
    "                     [--duration S] [--ramp S] [--text-bytes N] [--json] [--echo]\n";
const char* const kEchoServerUsage =
    "usage: roomshell-net echo-server [--host IP] [--port N] [--threads N]\n";

int RunLoadCommand(int argc, char** argv) {
  if (PrintedHelp(argc, argv, kLoadUsage)) return 0;
  if (argc < 3) return LoadUsage("load needs HOST:PORT");
  LoadOptions options;
  if (!Target(argv[2], options.host, options.port))
    return LoadUsage(std::string("not HOST:PORT: ") + argv[2]);
  bool json = false;
  bool haveClients = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
      continue;
    }
    if (arg == "--echo") {
      options.echo = true;
      continue;
    }
    if (i + 1 >= argc)
      return LoadUsage(arg.rfind("--", 0) == 0 ? arg + " needs a value"
                                               : "unknown argument " + arg);
    const char* text = argv[++i];
    long n = 0;
    double s = 0;
    bool ok = true;
    if (arg == "--clients") {
      ok = common::ParseLong(text, 1, 1'000'000, n);
      options.clients = static_cast<int>(n);
      haveClients = ok;
    } else if (arg == "--room-size") {
      ok = common::ParseLong(text, 1, 1'000'000, n);
      options.roomSize = static_cast<int>(n);
    } else if (arg == "--text-bytes") {
      ok = common::ParseLong(text, 1, 60'000, n);
      options.textBytes = static_cast<int>(n);
    } else if (arg == "--chat-every") {
      ok = common::ParseDouble(text, 0.001, 86400, s);
      options.chatEvery = s;
    } else if (arg == "--duration") {
      ok = common::ParseDouble(text, 0, 86400, s);
      options.duration = s;
    } else if (arg == "--ramp") {
      ok = common::ParseDouble(text, 0, 86400, s);
      options.ramp = s;
    } else {
      return LoadUsage("unknown option " + arg);
    }
    if (!ok) return LoadUsage("bad value for " + arg + ": \"" + text + "\"");
  }
  if (!haveClients) return LoadUsage("load needs --clients N");

  const uint64_t limit = common::RaiseOpenFileLimit();
  if (limit < static_cast<uint64_t>(options.clients) + kSpareDescriptors) {
    std::fprintf(
        stderr,
        "roomshell-net: the open-file limit is %llu: about %llu of the %d clients can connect "
        "(raise it with ulimit -n)\n",
        static_cast<unsigned long long>(limit),
        static_cast<unsigned long long>(limit > kSpareDescriptors ? limit - kSpareDescriptors : 0),
        options.clients);
  }
  LoadRun run(options, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  const LoadReport report = run.run();
  if (json) {
    std::cout << report.toJson().Write() << std::endl;
  } else {
    std::cout << report.toTable() << std::flush;
  }
  const bool clean = report.joined == report.clients && report.failed == 0 &&
                     report.eventsDelivered >= report.eventsExpected && report.serverErrors == 0;
  return clean ? 0 : 1;
}

int RunEchoServerCommand(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 0;
  long threads = 0;
  if (PrintedHelp(argc, argv, kEchoServerUsage)) return 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      return EchoServerUsage(arg.starts_with("--") ? arg + " needs a value"
                                                   : "unexpected argument " + arg);
    const char* text = argv[++i];
    bool ok = true;
    if (arg == "--host") {
      host = text;
    } else if (arg == "--port") {
      ok = common::ParseLong(text, 0, 65535, port);
    } else if (arg == "--threads") {
      ok = common::ParseLong(text, 1, 1024, threads);
    } else {
      return EchoServerUsage("unknown option " + arg);
    }
    if (!ok) return EchoServerUsage("bad value for " + arg + ": \"" + text + "\"");
  }
  common::RaiseOpenFileLimit();
  SignalWaiter signals;
  try {
    EchoServer server(host, static_cast<uint16_t>(port), static_cast<int>(threads));
    server.listen();
    std::cout << server.port() << std::endl;
    std::thread waiter([&] {
      signals.wait();
      server.stop();
    });
    server.run();
    waiter.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roomshell-net: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace load_tool
