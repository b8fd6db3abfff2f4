#include "net/action_queue.h"

namespace nimbra::client {

void ActionQueue::enqueue(Action action) {
  std::lock_guard<std::mutex> lock(_lock);
  _actions.push_back(std::move(action));
}

void ActionQueue::drain() {
  // Taking everything queued at once costs one lock per batch rather than
  // one per action; what an action throws past puts the rest back in front.
  std::deque<Action> batch;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_lock);
      if (_actions.empty()) return;
      batch.swap(_actions);
    }
    struct Requeue {
      ActionQueue& queue;
      std::deque<Action>& rest;
      ~Requeue() {
        if (rest.empty()) return;
        std::lock_guard<std::mutex> lock(queue._lock);
        queue._actions.insert(queue._actions.begin(), std::make_move_iterator(rest.begin()),
                              std::make_move_iterator(rest.end()));
        rest.clear();
      }
    } requeue{*this, batch};
    while (!batch.empty()) {
      Action action = std::move(batch.front());
      batch.pop_front();
      action();
    }
  }
}

}  // namespace nimbra::client
