// ActionQueue: the hand-over from a transport's threads to the main thread.
// Any thread may enqueue; drain() runs on the main thread and runs the
// actions in the order queued, outside the lock, until the queue is empty,
// `limit` actions have run or the network clock (NowTicks) has reached
// `deadline` after an action (actions queued meanwhile run in the same
// call, within both); the rest wait for the next call. If an action
// throws, the error goes to `onError` and the drain goes on; without one it
// leaves drain() and the actions not yet run stay queued, in order, for the
// next call.
//
// Every action has a weight (what it holds in memory, roughly), so a
// producer can refuse to queue past a bound (enqueueWithin) instead of
// letting the queue grow while the main thread falls behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/mutex.h"

namespace nimbra::client {

// A peer whose actions pile up faster than the main thread takes them: the
// framing ends its connection on it.
class ActionQueueFullException : public common::InvalidDataException {
 public:
  explicit ActionQueueFullException(const std::string& message)
      : common::InvalidDataException(message) {}
  const char* TypeName() const noexcept override { return "InvalidDataException"; }
};

class ActionQueue {
 public:
  using Action = std::function<void()>;
  using ErrorHandler = std::function<void(const std::exception&)>;

  void enqueue(Action action, size_t weight = 0);
  // Queues the action unless the queue already holds `maxActions` actions
  // or the action would take its weight past `maxWeight`; false when not.
  bool enqueueWithin(Action action, size_t weight, size_t maxActions, size_t maxWeight);
  // Returns how many actions ran (those that threw included).
  size_t drain(size_t limit = SIZE_MAX, const ErrorHandler& onError = nullptr,
               int64_t deadline = INT64_MAX);
  // Moves every queued action, in order, to the end of `other` without
  // running it.
  void moveTo(ActionQueue& other);
  // Actions waiting and their weight.
  size_t size();
  size_t weight();

 private:
  struct Item {
    Action action;
    size_t weight = 0;
  };

  void _push(Item item) ROOMSHELL_REQUIRES(_lock);

  common::Mutex _lock;
  std::vector<Item> _actions ROOMSHELL_GUARDED_BY(_lock);
  size_t _weight ROOMSHELL_GUARDED_BY(_lock) = 0;
  // Whether _actions may be non-empty: set under the lock by enqueue, read
  // without it by drain, which then takes the lock only when there is work
  // (the lock is shared with the network threads that enqueue).
  std::atomic<bool> _queued{false};
};

}  // namespace nimbra::client
