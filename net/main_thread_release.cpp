#include "net/main_thread_release.h"

#include <mutex>
#include <vector>

namespace nimbra::client {

namespace {

struct Deferred {
  std::mutex lock;
  std::vector<std::shared_ptr<Message>> messages;
};

// Never destroyed: detached request threads may still defer while the
// process exits.
Deferred& Shared() {
  static Deferred* deferred = new Deferred;
  return *deferred;
}

}  // namespace

void MainThreadRelease::defer(std::shared_ptr<Message> message) {
  if (!message) return;
  Deferred& d = Shared();
  std::lock_guard<std::mutex> lock(d.lock);
  d.messages.push_back(std::move(message));
}

void MainThreadRelease::releaseAll() {
  Deferred& d = Shared();
  std::vector<std::shared_ptr<Message>> released;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (d.messages.empty()) return;
    released.swap(d.messages);
  }
  // Dropped here, outside the lock: what a message owns may take a while to
  // go.
}

}  // namespace nimbra::client
