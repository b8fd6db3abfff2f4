#include "net/thread_manager.h"

#include <chrono>
#include <exception>

#include "net/logger.h"
#include "net/main_thread_release.h"

namespace nimbra::client {

ThreadManager::~ThreadManager() {
  {
    common::MutexLock lock(_outQueueLocker);
    _running = false;
  }
  _outQueueSignal.notify_all();
  if (_stopThread.joinable()) _stopThread.join();
  if (_outThread.joinable()) _outThread.join();
}

void ThreadManager::start() {
  if (_running) return;
  // A worker stopped earlier must be gone before a new one starts.
  if (_stopThread.joinable()) _stopThread.join();
  _running = true;
  if (!_outThread.joinable()) _outThread = std::thread([this] { _run(); });
}

void ThreadManager::enqueueSend(DataDelegate callback, std::shared_ptr<Message> message) {
  {
    common::MutexLock lock(_outQueueLocker);
    std::unique_ptr<MessgaeThread> item;
    if (pool.empty()) {
      item = std::make_unique<MessgaeThread>();
    } else {
      item = std::move(pool.back());
      pool.pop_back();
    }
    item->_dataDelegate = std::move(callback);
    item->_message = std::move(message);
    _outThreadQueue.push_back(std::move(item));
    _outHasQueuedItems = true;
    _queuedHint.store(true, std::memory_order_release);
  }
  _outQueueSignal.notify_one();
}

void ThreadManager::stop() {
  // Cleared without the lock, which a batch in progress holds: the worker
  // checks the flag before every item, so nothing more is sent from here on.
  _running = false;
  if (_stopThread.joinable() || !_outThread.joinable()) return;
  std::thread worker = std::move(_outThread);
  _stopThread = std::thread([this, worker = std::move(worker)]() mutable {
    // Taking the lock first means the worker is either waiting (and gets the
    // signal) or inside a batch (and sees the flag); no wake-up is lost.
    { common::MutexLock lock(_outQueueLocker); }
    _outQueueSignal.notify_all();
    worker.join();
  });
}

void ThreadManager::_run() {
  std::deque<std::unique_ptr<MessgaeThread>> batch;
  common::UniqueMutexLock lock(_outQueueLocker);
  while (_running) {
    if (!_outHasQueuedItems) {
      // Requests often come in quick succession (a reply triggers the next
      // one): look again for a few microseconds before going to sleep, which
      // saves a wake-up per request.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      while (!_queuedHint.load(std::memory_order_acquire) && _running &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
    }
    while (!_outHasQueuedItems && _running) lock.Wait(_outQueueSignal);
    _queuedHint.store(false, std::memory_order_relaxed);
    // The whole queue is one batch, taken at once; it is sent outside the
    // lock so that callers queueing more are not held up by the sends.
    batch.swap(_outThreadQueue);
    _outHasQueuedItems = false;
    lock.unlock();
    for (std::unique_ptr<MessgaeThread>& item : batch) {
      if (!_running) break;  // stopped: nothing more goes out
      if (!item->_dataDelegate) continue;
      try {
        item->_dataDelegate(item->_message);
      } catch (const std::exception& e) {
        Logger::error("Error sending message: ", e);
      } catch (...) {
        Logger::error("Error sending message: unknown error");
      }
    }
    // Sent or not, the messages go back to the main thread to be dropped
    // (see MainThreadRelease).
    for (std::unique_ptr<MessgaeThread>& item : batch) {
      item->_dataDelegate = nullptr;
      MainThreadRelease::defer(std::move(item->_message));
    }
    lock.lock();
    for (std::unique_ptr<MessgaeThread>& item : batch) pool.push_back(std::move(item));
    batch.clear();
  }
}

}  // namespace nimbra::client
