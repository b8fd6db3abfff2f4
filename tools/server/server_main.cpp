// roomshell-server: the reference room server on loopback, for tests and the
// main job. Prints the port it listens on as the first line of standard
// output, then serves until SIGINT or SIGTERM. Log lines go to standard
// error.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "net/logger.h"
#include "tools/server/http_room_server.h"
#include "tools/server/room_service.h"
#include "tools/server/share_picture_service.h"
#include "tools/server/tcp_room_server.h"
#include "tools/server/voice_service.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: roomshell-server [--host IPV4] [--port N] [--http]\n"
               "                        [--session-id N] [--compression BYTES] [--refuse-validate]\n"
               "                        [--voice-dir DIR [--voice-port N]] [--share [--share-port N]]\n"
               "  --port 0 (the default) takes any free port; the port is printed on stdout.\n"
               "  --http serves the commands over POST instead of TCP frames.\n"
               "  --session-id: the session id the first validated connection gets (then +1).\n"
               "  --compression: the threshold the validate answer grants (default 100).\n"
               "  --voice-dir: also serve voice messages over HTTP, kept in DIR; the second\n"
               "    line of stdout is then \"voice UPLOAD_URL DOWNLOAD_PREFIX\".\n"
               "  --share: also serve share posters over HTTP; a line \"share URL\" follows.\n");
}

bool ParseInt(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  room_server::TcpOptions options;
  bool http = false;
  std::string voiceDir;
  long voicePort = 0;
  bool share = false;
  long sharePort = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long value = 0;
    const bool hasValue = i + 1 < argc;
    if (arg == "--http") {
      http = true;
    } else if (arg == "--refuse-validate") {
      options.refuseValidate = true;
    } else if (arg == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (arg == "--port" && hasValue && ParseInt(argv[++i], 0, 65535, value)) {
      options.port = static_cast<uint16_t>(value);
    } else if (arg == "--session-id" && hasValue && ParseInt(argv[++i], INT32_MIN, INT32_MAX, value)) {
      options.firstSessionId = static_cast<int32_t>(value);
    } else if (arg == "--compression" && hasValue && ParseInt(argv[++i], 0, INT32_MAX, value)) {
      options.compression = static_cast<int32_t>(value);
    } else if (arg == "--voice-dir" && hasValue && argv[i + 1][0] != '\0') {
      voiceDir = argv[++i];
    } else if (arg == "--voice-port" && hasValue && ParseInt(argv[++i], 0, 65535, voicePort)) {
      // parsed into voicePort
    } else if (arg == "--share") {
      share = true;
    } else if (arg == "--share-port" && hasValue && ParseInt(argv[++i], 0, 65535, sharePort)) {
      share = true;
    } else {
      Usage();
      return 2;
    }
  }

  nimbra::client::Logger::setLoggerPrint(
      [](nimbra::client::LoggerLevel, const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
      });

  // Signals are taken by a thread of their own, so every other thread runs
  // with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  room_server::RoomService service;
  std::unique_ptr<room_server::VoiceService> voice;
  std::unique_ptr<room_server::SharePictureService> sharePictures;
  try {
    if (!voiceDir.empty()) {
      voice = std::make_unique<room_server::VoiceService>(voiceDir, options.host,
                                                          static_cast<uint16_t>(voicePort));
      voice->listen();
    }
    if (share) {
      sharePictures = std::make_unique<room_server::SharePictureService>(options.host,
                                                                         static_cast<uint16_t>(sharePort));
      sharePictures->listen();
    }
    // Serves until a signal arrives; the waiter is woken by hand when the
    // server ends on its own.
    auto serve = [&](auto& server) {
      server.listen();
      std::cout << server.port() << std::endl;
      if (voice) {
        voice->start();
        std::cout << "voice " << voice->uploadUrl() << " " << voice->downloadPrefix() << std::endl;
      }
      if (sharePictures) {
        sharePictures->start();
        std::cout << "share " << sharePictures->url() << std::endl;
      }
      std::atomic<bool> signalled{false};
      std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        signalled = true;
        server.stop();
      });
      server.run();
      if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
    };
    if (http) {
      room_server::HttpRoomServer server(options.host, options.port, service);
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
