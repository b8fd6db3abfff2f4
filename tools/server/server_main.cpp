// roomshell-server: the reference room server on loopback, for tests and the
// main job. Prints the port it listens on as the first line of standard
// output, then serves until SIGINT or SIGTERM. Log lines go to standard
// error.
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/number_text.h"
#include "common/open_file_limit.h"
#include "net/logger.h"
#include "tools/server/crash_service.h"
#include "tools/server/http_room_server.h"
#include "tools/server/room_service.h"
#include "tools/server/share_picture_service.h"
#include "tools/server/tcp_room_server.h"
#include "tools/server/voice_service.h"

namespace {

// Takes the stream because the text has two destinations: standard output when --help asks for it,
// standard error after a refused command line.
void Usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: roomshell-server [--host IPV4] [--port N] [--http] [--threads N]\n"
      "                        [--session-id N] [--compression BYTES] [--refuse-validate]\n"
      "                        [--max-frame-bytes N] [--queue-bytes N]\n"
      "                        [--login-seconds N] [--pending-bytes N]\n"
      "                        [--voice-dir DIR [--voice-port N]] [--share [--share-port N]]\n"
      "  --port 0 (the default) takes any free port; the port is printed on stdout.\n"
      "  --http serves the commands over POST instead of TCP frames.\n"
      "  --threads: event loops serving the TCP connections (default: one per core).\n"
      "  --session-id: the session id the first validated connection gets (then +1).\n"
      "  --compression: the threshold the validate answer grants (default 100).\n"
      "  --max-frame-bytes: the longest frame payload taken; a longer one ends its\n"
      "    connection (default 16777216). Over --http, the longest request body\n"
      "    (a longer one is answered 413).\n"
      "  --login-seconds: how long a TCP connection may take to log in before it is\n"
      "    closed (default 10).\n"
      "  --pending-bytes: what the unfinished frames of all TCP connections may hold\n"
      "    together; past it the largest holders are closed (default 268435456).\n"
      "  --queue-bytes: what may wait to be sent to one member before an event\n"
      "    drops it as a member that stopped reading (default 1048576).\n"
      "  --voice-dir: also serve voice messages over HTTP, kept in DIR; the second\n"
      "    line of stdout is then \"voice UPLOAD_URL DOWNLOAD_PREFIX\".\n"
      "  --share: also serve share posters over HTTP; a line \"share URL\" follows.\n"
      "  --crash-dir DIR: also receive crash reports into DIR; a line \"crash URL\" follows.\n");
}

// The initial values are the defaults of options not given. The two ports are long because
// ParseLong writes a long; ParseOptions has held them to 0..65535 by the time main narrows them to
// uint16_t. An empty voiceDir or crashDir means that service is off, so ParseOptions refuses an
// empty path instead of letting it silently switch the service off.
struct Options {
  room_server::TcpOptions tcp;
  bool http = false;
  bool help = false;
  std::string voiceDir;
  long voicePort = 0;
  bool share = false;
  long sharePort = 0;
  std::string crashDir;
};

// Reads the command line into `o`; the reason it is refused, or nullopt.
std::optional<std::string> ParseOptions(int argc, char** argv, Options& o) {
  // A flag takes one word and continues; any other option takes two, the second skipped by the ++i
  // at the bottom. For "--http --port 8080", i = 1 is the flag, i = 2 reads argv[3] as the port,
  // and the two increments then bring i to 4, which is argc.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--http") {
      o.http = true;
      continue;
    }
    if (arg == "--refuse-validate") {
      o.tcp.refuseValidate = true;
      continue;
    }
    if (arg == "--share") {
      o.share = true;
      continue;
    }
    // The last word has no value after it, so a known option is told apart from a misspelt one
    // here. Without this test argv[i + 1] below would be the null pointer that ends argv.
    if (i + 1 >= argc) {
      static const char* const kValued[] = {"--host",         "--port",      "--session-id",
                                            "--compression",  "--threads",   "--max-frame-bytes",
                                            "--queue-bytes",  "--voice-dir", "--voice-port",
                                            "--share-port",   "--crash-dir", "--login-seconds",
                                            "--pending-bytes"};
      for (const char* name : kValued) {
        if (arg == name) return arg + " needs a value";
      }
      return "unknown option " + arg;
    }
    const char* text = argv[i + 1];
    // Filled by `integer`; the branches below read it only when `integer` returned no refusal.
    long value = 0;
    // An integer option: its value within [min, max], or the refusal.
    auto integer = [&](long min, long max) -> std::optional<std::string> {
      if (common::ParseLong(text, min, max, value)) return std::nullopt;
      return "bad value for " + arg + ": \"" + text + "\" (an integer from " + std::to_string(min) +
             " to " + std::to_string(max) + ")";
    };
    std::optional<std::string> bad;
    if (arg == "--host") {
      o.tcp.host = text;
    } else if (arg == "--port") {
      // The assignment inside the condition is meant: the refusal is kept for the check after the
      // chain, and the option is stored only when there is none. "--port 70000" leaves the port as
      // it was and returns: bad value for --port: "70000" (an integer from 0 to 65535).
      if (!(bad = integer(0, 65535))) o.tcp.port = static_cast<uint16_t>(value);
    } else if (arg == "--session-id") {
      if (!(bad = integer(INT32_MIN, INT32_MAX)))
        o.tcp.firstSessionId = static_cast<int32_t>(value);
    } else if (arg == "--compression") {
      if (!(bad = integer(0, INT32_MAX))) o.tcp.compression = static_cast<int32_t>(value);
    } else if (arg == "--threads") {
      if (!(bad = integer(1, 1024))) o.tcp.threads = static_cast<int>(value);
    } else if (arg == "--max-frame-bytes") {
      if (!(bad = integer(1, INT32_MAX))) o.tcp.maxFrameBytes = static_cast<int32_t>(value);
    } else if (arg == "--queue-bytes") {
      if (!(bad = integer(1, INT32_MAX))) o.tcp.queueBytes = static_cast<size_t>(value);
    } else if (arg == "--login-seconds") {
      if (!(bad = integer(1, 86400))) o.tcp.loginTime = std::chrono::seconds(value);
    } else if (arg == "--pending-bytes") {
      if (!(bad = integer(1, LONG_MAX))) o.tcp.pendingBytes = static_cast<size_t>(value);
    } else if (arg == "--voice-dir") {
      if (*text == '\0') return "bad value for --voice-dir: an empty path";
      o.voiceDir = text;
    } else if (arg == "--crash-dir") {
      if (*text == '\0') return "bad value for --crash-dir: an empty path";
      o.crashDir = text;
    } else if (arg == "--voice-port") {
      if (!(bad = integer(0, 65535))) o.voicePort = value;
    } else if (arg == "--share-port") {
      // Naming a port is enough to turn the share service on, and 0 is a valid choice, so `share`
      // and not the port number says whether the service runs.
      if (!(bad = integer(0, 65535))) {
        o.sharePort = value;
        o.share = true;
      }
    } else {
      return "unknown option " + arg;
    }
    if (bad) return bad;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

// Exit status 2 means a refused command line, 1 an exception while the services were set up or
// serving, and 0 a --help or an ordinary end. When serving, standard output carries the
// announcement lines that a parent process reads, so diagnostics go to standard error.
int main(int argc, char** argv) {
  Options parsed;
  if (std::optional<std::string> refused = ParseOptions(argc, argv, parsed)) {
    std::fprintf(stderr, "roomshell-server: %s\n", refused->c_str());
    Usage(stderr);
    return 2;
  }
  // Looked at only after the whole command line has parsed, so "--help --bogus" is refused with
  // status 2 and does not count as a request for help.
  if (parsed.help) {
    Usage(stdout);
    return 0;
  }
  room_server::TcpOptions& options = parsed.tcp;
  const bool http = parsed.http;
  const std::string& voiceDir = parsed.voiceDir;
  const long voicePort = parsed.voicePort;
  const bool share = parsed.share;
  const long sharePort = parsed.sharePort;

  // Installed ahead of the first log call below, so that the open-file line already goes to
  // standard error.
  nimbra::client::Logger::setLoggerPrint([](nimbra::client::LoggerLevel, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  });

  // A descriptor per player: as many as the system lets this process have.
  const uint64_t openFiles = common::RaiseOpenFileLimit();
  nimbra::client::Logger::info("open-file limit " + std::to_string(openFiles));

  // Signals are taken by a thread of their own, so every other thread runs
  // with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, so this has to come before the
  // first service starts one. A thread left with the signals unblocked could take SIGTERM by its
  // default action and end the process at once, without the orderly stop; sigwait also needs them
  // blocked.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared outside the try block, so it outlives the servers below, which refer to it. The side
  // services are declared here too, since they must keep running while serve() runs and are
  // destroyed only after the room server is gone.
  room_server::RoomService service;
  std::unique_ptr<room_server::VoiceService> voice;
  std::unique_ptr<room_server::SharePictureService> sharePictures;
  std::unique_ptr<room_server::CrashService> crashReports;
  try {
    if (!voiceDir.empty()) {
      voice = std::make_unique<room_server::VoiceService>(voiceDir, options.host,
                                                          static_cast<uint16_t>(voicePort));
      voice->listen();
    }
    if (share) {
      // Bound before serve() prints anything: if the port is taken, listen() throws and the
      // process exits with status 1 without having announced a room server port.
      sharePictures = std::make_unique<room_server::SharePictureService>(
          options.host, static_cast<uint16_t>(sharePort));
      sharePictures->listen();
    }
    // Serves until a signal arrives; the waiter is woken by hand when the
    // server ends on its own.
    auto serve = [&](auto& server) {
      server.listen();
      // With --port 0 the number is known only after listen(). std::endl flushes, which matters on
      // a pipe: a buffered line would stay unseen while run() blocks.
      std::cout << server.port() << std::endl;
      if (voice) {
        // Each side service is started before its line is printed, so its address is announced
        // only after start() has returned. The order of the lines is fixed: room server port,
        // voice, share, crash.
        voice->start();
        std::cout << "voice " << voice->uploadUrl() << " " << voice->downloadPrefix() << std::endl;
      }
      if (sharePictures) {
        sharePictures->start();
        std::cout << "share " << sharePictures->url() << std::endl;
      }
      if (!parsed.crashDir.empty()) {
        crashReports = std::make_unique<room_server::CrashService>(parsed.crashDir, options.host);
        crashReports->start();
        std::cout << "crash " << crashReports->url() << std::endl;
      }
      // The waiter holds references to this flag and to the server, so it must be joined before
      // the lambda returns. The flag is set before server.stop(), so when a signal is what ended
      // run(), the test after it already sees true.
      std::atomic<bool> signalled{false};
      std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        signalled = true;
        server.stop();
      });
      server.run();
      // If run() returned by itself, the waiter is still blocked in sigwait and join() would never
      // return. A SIGTERM aimed at that one thread stays pending under the blocked mask until
      // sigwait takes it.
      if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
    };
    if (http) {
      // Of the TCP options only host, port and maxFrameBytes reach the HTTP server; others, such
      // as --threads or --compression, are parsed but have no effect with --http.
      room_server::HttpRoomServer server(options.host, options.port, service,
                                         static_cast<size_t>(options.maxFrameBytes));
      serve(server);
    } else {
      room_server::TcpRoomServer server(options, service);
      serve(server);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "roomshell-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
