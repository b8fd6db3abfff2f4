// Handing work from the frame loop to a thread of its own and back:
// - OnWorker(job) starts `job` on a new thread and returns its Work, which a
//   stepped task waits for (`while (!work.Ready()) co_yield work.Wait();`,
//   resumed in the frame the result comes when the frame can wait for it)
//   and then takes (Take);
// - Retire(old) lets the last reference to a large structure go on another
//   thread, so that freeing it never holds up a frame.
// OnWorker may be called on any thread, and a Work belongs to the thread that
// polls it; Retire is for one thread (the main thread) only.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "engine/frame_wake.h"
#include "engine/task.h"

namespace engine {

// The result of a job on a thread of its own. Unlike std::async's, taking
// it never joins the thread: a thread that has handed over its result may
// still be winding down for milliseconds after a large job. A Work dropped
// before its result was taken waits for the job to end, so that nothing the
// job uses goes away under it.
template <class T>
class Work {
 public:
  explicit Work(std::future<T> result) : result_(std::move(result)) {}
  Work(Work&&) noexcept = default;
  Work& operator=(Work&&) noexcept = default;
  ~Work() {
    if (result_.valid()) result_.wait();
  }
  bool Ready() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // What a stepped task yields to wait for the result. The Work must stay
  // where it is until the task resumes.
  WaitForWork Wait() const {
    return {[this] { return Ready(); }};
  }
  // The job's value, or its exception rethrown. Once only.
  T Take() { return result_.get(); }

 private:
  std::future<T> result_;
};

// Starts `job` on a new thread. The job's captures are released on that
// thread before its result is handed over, so that whoever takes the result
// may rely on them being gone.
template <class F>
Work<std::invoke_result_t<F&>> OnWorker(F job) {
  using T = std::invoke_result_t<F&>;
  std::promise<T> promise;
  Work<T> work(promise.get_future());
  std::thread([promise = std::move(promise), job = std::optional<F>(std::move(job))]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        (*job)();
        job.reset();
        promise.set_value();
      } else {
        T value = (*job)();
        job.reset();
        promise.set_value(std::move(value));
      }
    } catch (...) {
      job.reset();
      promise.set_exception(std::current_exception());
    }
    FrameWake::Notify();
  }).detach();
  return work;
}

// Frees `old` off the calling thread when this is its last reference (one
// retirement of each type at a time: the next waits for the last, which has
// long ended when retirements are rare). Other references keep it alive as
// usual. With no thread to spare it is freed here.
template <class T>
void Retire(std::shared_ptr<T> old) {
  static std::future<void> retiring;
  if (!old || old.use_count() > 1) return;
  try {
    retiring = std::async(std::launch::async, [old = std::move(old)]() mutable { old.reset(); });
  } catch (const std::system_error&) {
    // No thread to spare: freed when `old` goes at the end of this call.
  }
}

}  // namespace engine
