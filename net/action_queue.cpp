#include "net/action_queue.h"

namespace nimbra::client {

void ActionQueue::enqueue(Action action) {
  common::MutexLock lock(_lock);
  _actions.push_back(std::move(action));
  _queued.store(true, std::memory_order_release);
}

void ActionQueue::drain() {
  // Taking everything queued at once costs one lock per batch rather than
  // one per action; what an action throws past puts the rest back in front.
  // An empty vector holds no memory, so a frame with nothing queued
  // allocates nothing.
  for (;;) {
    if (!_queued.load(std::memory_order_acquire)) return;
    std::vector<Action> batch;
    {
      common::MutexLock lock(_lock);
      batch.swap(_actions);
      _queued.store(false, std::memory_order_relaxed);
    }
    if (batch.empty()) return;
    size_t next = 0;
    struct Requeue {
      ActionQueue& queue;
      std::vector<Action>& batch;
      size_t& next;
      ~Requeue() {
        if (next >= batch.size()) return;
        common::MutexLock lock(queue._lock);
        queue._queued.store(true, std::memory_order_release);
        queue._actions.insert(
            queue._actions.begin(),
            std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(next)),
            std::make_move_iterator(batch.end()));
      }
    } requeue{*this, batch, next};
    while (next < batch.size()) {
      Action action = std::move(batch[next]);
      ++next;
      action();
    }
  }
}

void ActionQueue::moveTo(ActionQueue& other) {
  std::vector<Action> taken;
  {
    common::MutexLock lock(_lock);
    taken.swap(_actions);
    _queued.store(false, std::memory_order_relaxed);
  }
  if (taken.empty()) return;
  common::MutexLock lock(other._lock);
  other._actions.insert(other._actions.end(), std::make_move_iterator(taken.begin()),
                        std::make_move_iterator(taken.end()));
  other._queued.store(true, std::memory_order_release);
}

}  // namespace nimbra::client
