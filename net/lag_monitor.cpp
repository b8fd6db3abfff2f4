/*
 * Measures round trips by pairing pongs with pings in order: sendPing() appends a send time, and
 * fnPingPong() removes the oldest one and averages it into a sliding window. A separate thread
 * repeats the ping until stop() wakes and joins it. Timer flags and ping data have separate locks,
 * and the timer lock is released before a ping is sent.
 */
#include "net/lag_monitor.h"

#include <chrono>
#include <numeric>

#include "common/errors.h"
#include "common/ticks.h"
#include "net/net_clock.h"
#include "net/socket_engine.h"

namespace nimbra::client {

LagMonitor::LagMonitor(SocketEngine* engine, int32_t interval, int32_t queueSize)
    : _periodSeconds(interval <= 1 ? 1 : interval), _queueSize(queueSize), _engine(engine) {}

LagMonitor::~LagMonitor() { stop(); }

void LagMonitor::start() {
  {
    common::MutexLock lock(_timerLock);
    if (_timerRunning) return;
    _timerRunning = true;
    _timerStop = false;
  }
  _pollTimer = std::thread([this] { _timerLoop(); });
  // Sent on the caller's thread; the timer thread waits a full period before its own first ping.
  sendPing();
}

void LagMonitor::stop() {
  {
    common::MutexLock lock(_timerLock);
    if (!_timerRunning) return;
    _timerStop = true;
    _timerRunning = false;
  }
  _timerSignal.notify_all();
  // Joined without _timerLock, which the loop must retake before it can see _timerStop and exit.
  if (_pollTimer.joinable()) _pollTimer.join();
}

bool LagMonitor::isRunning() const {
  common::MutexLock lock(_timerLock);
  return _timerRunning;
}

void LagMonitor::destroy() {
  // Must precede taking _lock: the timer thread may be waiting for it in sendPing(), and joining
  // while holding it would deadlock.
  stop();
  common::MutexLock lock(_lock);
  _engine = nullptr;
}

int32_t LagMonitor::getAveragePingTime() const { return _averagePingTime.load(); }

void LagMonitor::sendPing() {
  common::MutexLock lock(_lock);
  write_queue.push_back(NowTicks());
  if (_engine != nullptr) _engine->controller().sendPingPong();
}

void LagMonitor::fnPingPong() {
  common::MutexLock lock(_lock);
  if (write_queue.empty()) {
    throw common::InvalidOperationException("Pong without an outstanding ping");
  }
  const int64_t sent = write_queue.front();
  write_queue.pop_front();
  const int32_t roundTrip =
      static_cast<int32_t>((NowTicks() - sent) / common::kTicksPerMillisecond);
  // With a queue size of 3 holding 40, 50, 60, a pong of 100 evicts 40 and the average becomes 70.
  // A size of zero or less still keeps the latest value.
  if (static_cast<int32_t>(_valueQueue.size()) >= _queueSize && !_valueQueue.empty()) {
    _valueQueue.pop_front();
  }
  _valueQueue.push_back(roundTrip);
  const int64_t sum = std::accumulate(_valueQueue.begin(), _valueQueue.end(), int64_t{0});
  _averagePingTime.store(static_cast<int32_t>(sum / static_cast<int64_t>(_valueQueue.size())));
}

void LagMonitor::_timerLoop() {
  common::UniqueMutexLock lock(_timerLock);
  const auto period = std::chrono::seconds(_periodSeconds);
  auto next = std::chrono::steady_clock::now() + period;
  while (!_timerStop) {
    // Rechecks the deadline, so a spurious wake-up sends no early ping.
    while (!_timerStop && std::chrono::steady_clock::now() < next) {
      lock.WaitFor(_timerSignal, next - std::chrono::steady_clock::now());
    }
    if (_timerStop) break;
    // Advances from the planned time, so time spent sending does not shift the schedule.
    next += period;
    lock.unlock();
    sendPing();
    lock.lock();
  }
}

}  // namespace nimbra::client
