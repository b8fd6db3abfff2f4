// LoadRun: roomshell-net's load mode. It plays many players against a room
// server from one process: every client is a TCP connection on one Boost.Asio
// event loop (the calling thread), speaking the protocol with the client's
// own framer (IOHandler) and typed data, with no thread of its own. Each
// client validates, logs in as "u<index>", joins room "load-<index / room
// size>" and then chats every `chatEvery` seconds (each at its own phase)
// until the run ends; clients start evenly over `ramp` seconds, and chatting
// goes on for `duration` seconds after that.
//
// What it measures, all from this process's steady clock: the time from a
// client's connect to its join answer, every request's round trip, and for
// each chat line the delay until each member of the room receives it. A
// chat is expected by the members whose join answer had arrived when it was
// sent, the sender included; what reaches them after the run's end and a
// drain of up to five seconds counts as lost.
//
// Against an echo server (`echo`), requests come back as their own answers
// and no events are expected, which gives the machine's ceiling for the
// same connections and request rate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/json.h"

namespace load_tool {

struct LoadOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int clients = 100;
  int roomSize = 4;
  double chatEvery = 1.0;  // seconds between one client's chat lines
  double duration = 10.0;  // seconds of chatting once the ramp is over
  double ramp = 0.0;       // seconds over which the clients start
  int textBytes = 32;      // length of a chat line (at least its stamp)
  bool echo = false;       // the server echoes frames: no events expected
};

// Milliseconds; all zero when nothing was measured.
struct Spread {
  int64_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

struct LoadReport {
  int clients = 0;
  int connected = 0;  // whose TCP connection was made
  int joined = 0;     // whose join answer came
  int failed = 0;     // that never joined, or lost their connection
  int dropped = 0;    // of the joined: connections the server ended
  Spread join;
  Spread request;
  int64_t chats = 0;
  int64_t eventsExpected = 0;
  int64_t eventsDelivered = 0;
  Spread event;
  int64_t serverErrors = 0;  // non-zero results, refused handshakes, frames that did not decode
  std::map<std::string, int> failures;  // reason -> clients
  uint64_t openFileLimit = 0;
  double seconds = 0;  // wall time of the whole run

  double deliveryRatio() const;
  common::Json toJson() const;
  std::string toTable() const;
};

class LoadRun {
 public:
  using Progress = std::function<void(const std::string&)>;

  // `progress` gets a line a second while the run goes on.
  LoadRun(LoadOptions options, Progress progress);
  // Runs to the end (or until SIGINT/SIGTERM, which cut it short).
  LoadReport run();

 private:
  LoadOptions _options;
  Progress _progress;
};

}  // namespace load_tool
