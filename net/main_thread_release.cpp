#include "net/main_thread_release.h"

#include <atomic>
#include <vector>

#include "common/mutex.h"

namespace nimbra::client {

namespace {

struct Deferred {
  common::Mutex lock;
  std::vector<std::shared_ptr<Message>> messages ROOMSHELL_GUARDED_BY(lock);
  // Set with messages; lets releaseAll() skip the lock while there is
  // nothing to release.
  std::atomic<bool> any{false};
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
  common::MutexLock lock(d.lock);
  d.messages.push_back(std::move(message));
  d.any.store(true, std::memory_order_release);
}

void MainThreadRelease::releaseAll() {
  Deferred& d = Shared();
  if (!d.any.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<Message>> released;
  {
    common::MutexLock lock(d.lock);
    released.swap(d.messages);
    d.any.store(false, std::memory_order_relaxed);
  }
  // Dropped here, outside the lock: what a message owns may take a while to
  // go.
}

}  // namespace nimbra::client
