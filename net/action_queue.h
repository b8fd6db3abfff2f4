// ActionQueue: the hand-over from a transport's threads to the main thread.
// Any thread may enqueue; drain() runs on the main thread and runs every
// action in the order queued, outside the lock, until the queue is empty
// (actions queued meanwhile run in the same call). If an action throws, the
// error leaves drain() and the actions not yet run stay queued, in order,
// for the next call.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "common/mutex.h"

namespace nimbra::client {

class ActionQueue {
 public:
  using Action = std::function<void()>;

  void enqueue(Action action);
  void drain();
  // Moves every queued action, in order, to the end of `other` without
  // running it.
  void moveTo(ActionQueue& other);

 private:
  common::Mutex _lock;
  std::vector<Action> _actions ROOMSHELL_GUARDED_BY(_lock);
  // Whether _actions may be non-empty: set under the lock by enqueue, read
  // without it by drain, which then takes the lock only when there is work
  // (the lock is shared with the network threads that enqueue).
  std::atomic<bool> _queued{false};
};

}  // namespace nimbra::client
