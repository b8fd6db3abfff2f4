// Handing work to a thread and back: the value or the exception of a job,
// its captures released before the result is ready, a Work dropped early
// waiting for its job, and Retire freeing off the calling thread only the
// last reference.
#include "engine/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class T>
T Await(engine::Work<T>& work) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!work.Ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(work.Ready());
  return work.Take();
}

// Records the thread that destroys it.
struct Marker {
  explicit Marker(std::atomic<std::thread::id>* where) : freed_on(where) {}
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;
  std::atomic<std::thread::id>* freed_on;
  ~Marker() { freed_on->store(std::this_thread::get_id()); }
};

TEST(WorkerTest, HandsBackTheValueOrTheException) {
  auto value = engine::OnWorker([] { return std::string("done"); });
  EXPECT_EQ(Await(value), "done");

  auto failing = engine::OnWorker([]() -> int { throw std::runtime_error("no room"); });
  while (!failing.Ready()) std::this_thread::sleep_for(1ms);
  try {
    failing.Take();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no room");
  }

  std::atomic<bool> ran = false;
  auto nothing = engine::OnWorker([&ran] { ran = true; });
  Await(nothing);
  EXPECT_TRUE(ran);
}

TEST(WorkerTest, TheJobsCapturesAreGoneOnTheWorkerOnceItsResultIsReady) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "job throws" : "job returns");
    std::atomic<std::thread::id> freed_on;
    auto marker = std::make_shared<Marker>(&freed_on);
    std::weak_ptr<Marker> watch = marker;
    auto work = engine::OnWorker([marker = std::move(marker), throws] {
      if (throws) throw std::runtime_error("x");
      return 1;
    });
    while (!work.Ready()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(freed_on.load(), std::this_thread::get_id());
    if (throws)
      EXPECT_THROW(work.Take(), std::runtime_error);
    else
      EXPECT_EQ(work.Take(), 1);
  }
}

TEST(WorkerTest, AWorkDroppedUntakenWaitsForItsJob) {
  std::atomic<bool> release = false;
  std::atomic<bool> finished = false;
  std::thread opener([&release] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  {
    auto work = engine::OnWorker([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      finished = true;
      return 0;
    });
  }
  // The locals the job uses are still here: the drop waited.
  EXPECT_TRUE(finished);
  opener.join();
}

TEST(WorkerTest, RetireFreesTheLastReferenceOffThisThread) {
  std::atomic<std::thread::id> freed_on;
  {
    auto last = std::make_shared<const Marker>(&freed_on);
    std::weak_ptr<const Marker> watch = last;
    engine::Retire(std::move(last));
    // The count reaches zero before the destructor runs, so wait for the
    // destructor's own mark, not for the weak reference to expire.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (freed_on.load() == std::thread::id() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
  }
  EXPECT_NE(freed_on.load(), std::thread::id());
  EXPECT_NE(freed_on.load(), std::this_thread::get_id());

  // Still referenced elsewhere: kept, and freed by its last owner.
  std::atomic<std::thread::id> kept_freed_on;
  auto kept = std::make_shared<const Marker>(&kept_freed_on);
  engine::Retire(std::shared_ptr<const Marker>(kept));
  EXPECT_EQ(kept.use_count(), 1);
  kept.reset();
  EXPECT_EQ(kept_freed_on.load(), std::this_thread::get_id());
}

}  // namespace
