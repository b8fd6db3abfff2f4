// LagMonitor: pings the server periodically and keeps the average round trip
// of the latest `queueSize` pongs (1000 ms until the first one).
//
// The timer runs on a thread of its own, every `interval` seconds (1 when
// the interval is 1 or less), from start() (which also pings at once) until
// stop() or destroy(). A ping's send time is queued and the ping sent under
// one lock, which the pong handler (reader thread) takes too, so a fast
// pong always finds its send time. With no engine (after destroy, or in a
// test) sendPing() only records the send time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>

#include "common/mutex.h"

namespace nimbra::client {

class SocketEngine;

class LagMonitor {
 public:
  LagMonitor(SocketEngine* engine, int32_t interval, int32_t queueSize);
  ~LagMonitor();
  LagMonitor(const LagMonitor&) = delete;
  LagMonitor& operator=(const LagMonitor&) = delete;

  void start();
  void stop();
  bool isRunning() const;
  // Stops the timer and forgets the engine.
  void destroy();

  int32_t getAveragePingTime() const;
  // A pong arrived; throws common::InvalidOperationException when no ping is
  // outstanding.
  void fnPingPong();
  // What the timer does each period: stamp and send one ping.
  void sendPing();

  // The timer period in seconds.
  int32_t period() const { return _periodSeconds; }

 private:
  void _timerLoop();

  // Written under _lock; read without it, so that the main thread never
  // waits for a ping the timer is sending.
  std::atomic<int32_t> _averagePingTime{1000};
  int32_t _periodSeconds;
  int32_t _queueSize;
  mutable common::Mutex _lock;
  SocketEngine* _engine ROOMSHELL_GUARDED_BY(_lock);
  std::deque<int32_t> _valueQueue ROOMSHELL_GUARDED_BY(_lock);
  std::deque<int64_t> write_queue ROOMSHELL_GUARDED_BY(_lock);

  std::thread _pollTimer;
  mutable common::Mutex _timerLock;
  bool _timerRunning ROOMSHELL_GUARDED_BY(_timerLock) = false;
  bool _timerStop ROOMSHELL_GUARDED_BY(_timerLock) = false;
  std::condition_variable_any _timerSignal;
};

}  // namespace nimbra::client
