// Stepped tasks: C++20 coroutines that the engine resumes frame by frame.
//
// A task body yields what it waits for:
//
//   engine::Task Download(std::shared_ptr<engine::WebRequest> request) {
//     co_yield engine::NextFrame{};               // resume in the next frame
//     co_yield engine::EndOfFrame{};              // after this frame's updates
//     co_yield engine::WaitForSeconds{2.0};       // scaled game time
//     co_yield engine::WaitForSecondsRealtime{90};// unscaled real time
//     co_yield request;                           // sent if not yet sent; resumes when done
//     co_yield work.Wait();                       // a worker's result (engine/worker.h)
//     co_yield OtherTask();                       // nested: runs to its end first
//   }
//
// A Task is also an enumerator that can be stepped by hand: MoveNext() runs
// the body to its next yield (false once it has ended) and Current() is the
// wait it yielded, which the caller can yield on in turn ("forwarding"):
//
//   while (core.MoveNext()) co_yield core.Current();
//
// Promises:
// - A task does nothing until its first MoveNext (StartCoroutine makes that
//   first step at once, before returning).
// - An exception escaping the body comes out of the MoveNext that ran it;
//   the task has then ended. When the engine runs a nested task, its
//   exception comes out of the co_yield in the parent that yielded it.
// - Nested tasks resume their parent in the same frame they end.
// - Destroying a Task destroys its coroutine frame, so the destructors of its
//   locals (RAII guards) are its cleanup, whether it ended, was stopped, or
//   its component was destroyed.
// - A task waiting for a web request, a worker's result or another task
//   resumes in the frame that wait ends, when it ends while the frame may
//   still wait for it (Engine::Step), else in the first frame that finds it
//   over. Every other wait takes at least one frame.
// - Main thread only.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace engine {

class Task;
class WebRequest;
struct ScheduledTask;

// Resume in the next frame.
struct NextFrame {};
// Resume at the end of the current frame, after every update and every
// other task of the frame has run.
struct EndOfFrame {};
// Resume once this many seconds of scaled game time (Time::time) have passed.
struct WaitForSeconds {
  double seconds = 0;
};
// Resume once this many seconds of unscaled real time
// (Time::realtimeSinceStartup) have passed; virtual under the manual clock.
struct WaitForSecondsRealtime {
  double seconds = 0;
};
// Resume in the first frame (checked once per frame, from the next one on)
// in which the predicate returns true.
struct WaitUntil {
  std::function<bool()> predicate;
};
// Resume once `ready` returns true: work another thread finishes (a
// worker's result, engine/worker.h), which announces it with
// FrameWake::Notify so that the frame can wait for it.
struct WaitForWork {
  std::function<bool()> ready;
};
// A reference to a nested task as found in Current(); the task it points to
// is owned by whoever yielded it.
struct NestedTask {
  Task* task = nullptr;
};

// A running top-level task, as returned by Component::StartCoroutine. Empty
// when default-constructed; copies refer to the same task. Yielding a handle
// waits until that task has ended or was stopped.
class TaskHandle {
 public:
  TaskHandle() = default;
  // True while the task has not ended and has not been stopped.
  bool IsRunning() const;

 private:
  friend class TaskScheduler;
  explicit TaskHandle(std::weak_ptr<ScheduledTask> entry) : entry_(std::move(entry)) {}
  std::weak_ptr<ScheduledTask> entry_;
};

// What a task waits for. monostate: nothing (not started, ended, or a plain
// "resume next frame").
using Wait =
    std::variant<std::monostate, NextFrame, EndOfFrame, WaitForSeconds, WaitForSecondsRealtime,
                 WaitUntil, WaitForWork, std::shared_ptr<WebRequest>, NestedTask, TaskHandle>;

class Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct YieldAwaiter;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Runs the body to its next yield. Returns false when the body has ended
  // (or there is none); rethrows an exception that escapes the body.
  bool MoveNext();
  // The wait of the last yield; monostate before the first step and after
  // the end.
  const Wait& Current() const;
  // True when the body has ended (or there is none).
  bool IsDone() const { return !handle_ || handle_.done(); }
  bool valid() const { return static_cast<bool>(handle_); }

  // For the scheduler: the exception to rethrow at the pending co_yield.
  void ResumeWithException(std::exception_ptr e);

 private:
  explicit Task(Handle h) : handle_(h) {}
  Handle handle_;
};

// The awaiter of every co_yield: hands an exception from a nested task
// back to the body at the point where the nested task was yielded.
struct Task::YieldAwaiter {
  promise_type* promise;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const;
};

struct Task::promise_type {
  Wait current;
  std::optional<Task> owned_nested;  // a nested task yielded by value
  std::exception_ptr escaped;        // thrown out of the body
  std::exception_ptr resume_with;    // rethrown at the pending co_yield

  Task get_return_object() { return Task(Handle::from_promise(*this)); }
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
  void unhandled_exception() noexcept { escaped = std::current_exception(); }

  YieldAwaiter yield_value(NextFrame w);
  YieldAwaiter yield_value(EndOfFrame w);
  YieldAwaiter yield_value(WaitForSeconds w);
  YieldAwaiter yield_value(WaitForSecondsRealtime w);
  YieldAwaiter yield_value(WaitUntil w);
  YieldAwaiter yield_value(WaitForWork w);
  // Sends the request if it has not been sent yet.
  YieldAwaiter yield_value(std::shared_ptr<WebRequest> request);
  // A nested task; the yielding task keeps it until it resumes.
  YieldAwaiter yield_value(Task&& nested);
  // A nested task owned by the caller (a local of the yielding body).
  YieldAwaiter yield_value(Task& nested);
  YieldAwaiter yield_value(TaskHandle running);
  // Forwarding what another task yielded.
  YieldAwaiter yield_value(const Wait& w);
};

}  // namespace engine
