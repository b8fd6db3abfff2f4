#include "net/thread_manager.h"

#include <exception>

#include "net/logger.h"

namespace nimbra::client {

ThreadManager::~ThreadManager() {
  {
    std::lock_guard<std::mutex> lock(_outQueueLocker);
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
    std::lock_guard<std::mutex> lock(_outQueueLocker);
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
    { std::lock_guard<std::mutex> lock(_outQueueLocker); }
    _outQueueSignal.notify_all();
    worker.join();
  });
}

void ThreadManager::_run() {
  std::unique_lock<std::mutex> lock(_outQueueLocker);
  while (_running) {
    _outQueueSignal.wait(lock, [this] { return _outHasQueuedItems || !_running; });
    while (_running && !_outThreadQueue.empty()) {
      std::unique_ptr<MessgaeThread> item = std::move(_outThreadQueue.front());
      _outThreadQueue.pop_front();
      DataDelegate callback = std::move(item->_dataDelegate);
      std::shared_ptr<Message> message = std::move(item->_message);
      item->_dataDelegate = nullptr;
      item->_message.reset();
      pool.push_back(std::move(item));
      if (!callback) continue;
      try {
        callback(message);
      } catch (const std::exception& e) {
        Logger::error("Error sending message: ", e);
      } catch (...) {
        Logger::error("Error sending message: unknown error");
      }
    }
    _outHasQueuedItems = false;
  }
}

}  // namespace nimbra::client
