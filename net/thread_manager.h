// ThreadManager: a client's send worker. Every outgoing message is queued
// here by the main thread and handed to its callback (the transport's write)
// on one background thread, one at a time and in the order queued.
//
// The worker sleeps on a condition variable until something is queued, then
// takes the whole queue as one batch and sends it in order; the queue lock
// is not held during the sends, so queueing never waits for the network.
// Once stop() has been called nothing more is sent, neither items still
// queued nor items queued later. A callback that throws is logged and the
// worker goes on with the next item. The worker never drops the last
// reference to a message itself: it leaves them to MainThreadRelease. The
// destructor stops and joins every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "net/message.h"

namespace nimbra::client {

class ThreadManager {
 public:
  using DataDelegate = std::function<void(const std::shared_ptr<Message>&)>;

  ThreadManager() = default;
  ~ThreadManager();
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  void start();
  // Returns at once; waits only for the queue lock.
  void enqueueSend(DataDelegate callback, std::shared_ptr<Message> message);
  // Returns at once: the worker is joined on a thread of its own.
  void stop();

 private:
  struct MessgaeThread {
    DataDelegate _dataDelegate;
    std::shared_ptr<Message> _message;
  };

  void _run();

  common::Mutex _outQueueLocker;
  std::vector<std::unique_ptr<MessgaeThread>> pool ROOMSHELL_GUARDED_BY(_outQueueLocker);
  std::atomic<bool> _running{false};
  std::thread _outThread;
  bool _outHasQueuedItems ROOMSHELL_GUARDED_BY(_outQueueLocker) = false;
  std::deque<std::unique_ptr<MessgaeThread>> _outThreadQueue ROOMSHELL_GUARDED_BY(_outQueueLocker);
  std::condition_variable_any _outQueueSignal;
  std::thread _stopThread;  // joins _outThread after stop()
  // Set with _outHasQueuedItems, read without the lock by the worker's
  // short look before it sleeps.
  std::atomic<bool> _queuedHint{false};
  static constexpr std::chrono::microseconds kSpinBeforeSleep{50};
};

}  // namespace nimbra::client
