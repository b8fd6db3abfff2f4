#include "net/action_queue.h"

#include "net/net_clock.h"

namespace nimbra::client {

void ActionQueue::_push(Item item) {
  _weight += item.weight;
  _actions.push_back(std::move(item));
  _queued.store(true, std::memory_order_release);
}

void ActionQueue::enqueue(Action action, size_t weight) {
  common::MutexLock lock(_lock);
  _push(Item{std::move(action), weight});
}

bool ActionQueue::enqueueWithin(Action action, size_t weight, size_t maxActions, size_t maxWeight) {
  common::MutexLock lock(_lock);
  if (_actions.size() >= maxActions || _weight + weight > maxWeight) return false;
  _push(Item{std::move(action), weight});
  return true;
}

size_t ActionQueue::size() {
  common::MutexLock lock(_lock);
  return _actions.size();
}

size_t ActionQueue::weight() {
  common::MutexLock lock(_lock);
  return _weight;
}

size_t ActionQueue::drain(size_t limit, const ErrorHandler& onError, int64_t deadline) {
  // Taking everything queued at once costs one lock per batch rather than
  // one per action; what is left of a batch (past the limit, or behind an
  // action that threw) goes back in front. An empty vector holds no memory,
  // so a frame with nothing queued allocates nothing.
  size_t ran = 0;
  bool late = false;
  while (ran < limit && !late) {
    if (!_queued.load(std::memory_order_acquire)) return ran;
    std::vector<Item> batch;
    {
      common::MutexLock lock(_lock);
      batch.swap(_actions);
      _weight = 0;
      _queued.store(false, std::memory_order_relaxed);
    }
    if (batch.empty()) return ran;
    size_t next = 0;
    struct Requeue {
      ActionQueue& queue;
      std::vector<Item>& batch;
      size_t& next;
      ~Requeue() {
        if (next >= batch.size()) return;
        common::MutexLock lock(queue._lock);
        for (size_t i = next; i < batch.size(); ++i) queue._weight += batch[i].weight;
        queue._queued.store(true, std::memory_order_release);
        queue._actions.insert(
            queue._actions.begin(),
            std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(next)),
            std::make_move_iterator(batch.end()));
      }
    } requeue{*this, batch, next};
    while (next < batch.size() && ran < limit && !late) {
      Action action = std::move(batch[next].action);
      ++next;
      ++ran;
      if (!onError) {
        action();
      } else {
        try {
          action();
        } catch (const std::exception& e) {
          onError(e);
        }
      }
      late = deadline != INT64_MAX && NowTicks() >= deadline;
    }
  }
  return ran;
}

void ActionQueue::moveTo(ActionQueue& other) {
  std::vector<Item> taken;
  {
    common::MutexLock lock(_lock);
    taken.swap(_actions);
    _weight = 0;
    _queued.store(false, std::memory_order_relaxed);
  }
  if (taken.empty()) return;
  common::MutexLock lock(other._lock);
  for (Item& item : taken) other._push(std::move(item));
}

}  // namespace nimbra::client
