// NetManager: the registry of live clients and the network settings.
//
// Clients register themselves when created and are polled in registration
// order by processEvents() on the main thread; a client marked killed (a
// failure status, or killConnection()) is dropped at the next poll. Both
// processEvents() and killAllConnection() also drop the messages the
// network threads have finished with (MainThreadRelease). The
// settings are read by the network threads and written by scripts, so they
// are atomic; the registry's list is changed only under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/mutex.h"

namespace nimbra::client {

class NimbraClient;

// A time-out setting in milliseconds: seconds x 1000, capped at the int32
// range rather than overflowing (scripts may set any value); zero or less
// stays 0, which the users of the settings read as no limit.
constexpr int32_t SecondsToMilliseconds(int32_t seconds) {
  if (seconds <= 0) return 0;
  const int64_t ms = int64_t{seconds} * 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

class NetManager {
 public:
  // Seconds: the TCP connect wait and the HTTP request time-out.
  static inline std::atomic<int32_t> ConnectTimeOut{10};
  // Seconds: the TCP receive time-out and the silence limit.
  static inline std::atomic<int32_t> ReadTimeOut{10};
  // Seconds: the TCP send time-out, the ping interval, the HTTP read/write
  // time-out.
  static inline std::atomic<int32_t> WriteTimeOut{5};
  // Sent with every HTTP request as "$v".
  static inline std::atomic<int32_t> Version{10};
  // Logs every request, response and event at debug level.
  static inline std::atomic<bool> DebugPrint{true};
  // Sends the validate packet after the TCP connect.
  static inline std::atomic<bool> UseValidateHandshake{false};
  // Bytes: the largest payload a TCP frame may announce (counted as sent,
  // after compression) and the largest HTTP response body taken. A longer
  // frame ends its connection with ExceptionOnReceive before any of it is
  // kept; a longer body is stopped where it crosses the bound (code 101).
  // Read when a connection or a request starts. Not script-visible.
  static constexpr int32_t DEFAULT_MAX_FRAME_BYTES = 16 << 20;
  static inline std::atomic<int32_t> MaxFrameBytes{DEFAULT_MAX_FRAME_BYTES};
  // What a client's processEvent() handles at most per call (per frame):
  // the rest of a burst waits for the next frames, so a flood of events
  // cannot stop the frame loop.
  static constexpr int32_t DEFAULT_MAX_ACTIONS_PER_FRAME = 500;
  static inline std::atomic<int32_t> MaxActionsPerFrame{DEFAULT_MAX_ACTIONS_PER_FRAME};
  // And the time it spends on them per call, in milliseconds of the network
  // clock: once a message's handling ends past it, the rest wait too, so
  // messages whose listeners are slow cannot stop the frame loop either.
  // Zero or less: no time bound.
  static constexpr int32_t DEFAULT_MAX_MILLISECONDS_PER_FRAME = 8;
  static inline std::atomic<int32_t> MaxMillisecondsPerFrame{DEFAULT_MAX_MILLISECONDS_PER_FRAME};
  // What may wait for the main thread from one TCP connection: actions and
  // their bytes (the texts of the events and answers). A server that sends
  // faster than the game takes its messages past either bound ends its
  // connection with ExceptionOnReceive.
  static constexpr int32_t DEFAULT_MAX_QUEUED_ACTIONS = 20'000;
  static constexpr int64_t DEFAULT_MAX_QUEUED_BYTES = int64_t{64} << 20;
  static inline std::atomic<int32_t> MaxQueuedActions{DEFAULT_MAX_QUEUED_ACTIONS};
  static inline std::atomic<int64_t> MaxQueuedBytes{DEFAULT_MAX_QUEUED_BYTES};

  // Reading gives ReadTimeOut; writing sets ConnectTimeOut and ReadTimeOut.
  static int32_t getTIMEOUT_TIME() { return ReadTimeOut.load(); }
  static void setTIMEOUT_TIME(int32_t seconds) {
    ConnectTimeOut = seconds;
    ReadTimeOut = seconds;
  }
  static int32_t getVERSION() { return Version.load(); }
  static void setVERSION(int32_t version) { Version = version; }
  static bool getdebug_print() { return DebugPrint.load(); }
  // MaxFrameBytes in force: zero or less reads as the default, since a
  // frame without any bound is never what is meant.
  static int32_t maxFrameBytes() {
    const int32_t bytes = MaxFrameBytes.load();
    return bytes > 0 ? bytes : DEFAULT_MAX_FRAME_BYTES;
  }
  static void setdebug_print(bool on) { DebugPrint = on; }
  // MaxActionsPerFrame in force: at least 1.
  static size_t maxActionsPerFrame() {
    const int32_t n = MaxActionsPerFrame.load();
    return n > 0 ? static_cast<size_t>(n) : 1;
  }
  // The network clock's tick (NowTicks) by which a call that starts at
  // `now` stops handling messages; INT64_MAX without a time bound.
  static int64_t frameDeadline(int64_t now) {
    const int32_t ms = MaxMillisecondsPerFrame.load();
    return ms > 0 ? now + int64_t{ms} * 10'000 : INT64_MAX;
  }

  static void addNetClient(const std::shared_ptr<NimbraClient>& client);
  static void processEvents();
  static std::shared_ptr<NimbraClient> getNetClient(int32_t id);
  // Kills the client and drops it at once; an unknown id does nothing.
  static void killConnection(int32_t id);
  static void killAllConnection();
  // The registered clients, in registration order.
  static std::vector<std::shared_ptr<NimbraClient>> clients();

 private:
  static void _remove(const std::shared_ptr<NimbraClient>& client);

  static inline common::Mutex _clientListLock;
  static inline std::vector<std::shared_ptr<NimbraClient>> _clientList
      ROOMSHELL_GUARDED_BY(_clientListLock);
  static inline std::map<int32_t, std::shared_ptr<NimbraClient>> _clientMap
      ROOMSHELL_GUARDED_BY(_clientListLock);
};

}  // namespace nimbra::client
