/*
 * Moves waits and exceptions between a coroutine body and whoever steps it. Each yield_value
 * stores its wait in the promise and suspends; Current shows that wait, and the next MoveNext
 * resumes through await_resume, which clears it. A Task owns its coroutine frame and destroys it.
 */
#include "engine/task.h"

#include "common/errors.h"
#include "engine/web_request.h"

namespace engine {

void Task::YieldAwaiter::await_resume() const {
  promise->current = std::monostate{};
  promise->owned_nested.reset();
  // Emptied before the throw, so the exception is raised at one co_yield only.
  if (promise->resume_with) std::rethrow_exception(std::exchange(promise->resume_with, nullptr));
}

Task::YieldAwaiter Task::promise_type::yield_value(NextFrame w) {
  current = w;
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(EndOfFrame w) {
  current = w;
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(WaitForSeconds w) {
  current = w;
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(WaitForSecondsRealtime w) {
  current = w;
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(WaitUntil w) {
  current = std::move(w);
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(WaitForWork w) {
  current = std::move(w);
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(std::shared_ptr<WebRequest> request) {
  if (!request) throw common::ArgumentNullException("request");
  if (!request->IsSent()) request->Send();
  current = std::move(request);
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(Task&& nested) {
  owned_nested.emplace(std::move(nested));
  // Points into the promise, so the nested task stays valid until await_resume drops it.
  current = NestedTask{&*owned_nested};
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(Task& nested) {
  current = NestedTask{&nested};
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(TaskHandle running) {
  current = std::move(running);
  return {this};
}
Task::YieldAwaiter Task::promise_type::yield_value(const Wait& w) {
  if (const auto* request = std::get_if<std::shared_ptr<WebRequest>>(&w)) {
    // Goes through the request overload so that a forwarded request is also null-checked and sent.
    return yield_value(*request);
  }
  current = w;
  return {this};
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Without the self-check above, a self-move would destroy the frame and keep its handle.
    if (handle_) handle_.destroy();
    handle_ = std::exchange(other.handle_, {});
  }
  return *this;
}

Task::~Task() {
  if (handle_) handle_.destroy();
}

bool Task::MoveNext() {
  if (!handle_ || handle_.done()) return false;
  auto& promise = handle_.promise();
  handle_.resume();
  // The body has already reached its final suspend here, so later calls return false.
  if (promise.escaped) std::rethrow_exception(std::exchange(promise.escaped, nullptr));
  return !handle_.done();
}

const Wait& Task::Current() const {
  static const Wait kNothing;
  if (!handle_ || handle_.done()) return kNothing;
  return handle_.promise().current;
}

void Task::ResumeWithException(std::exception_ptr e) {
  // Only stored here; it is thrown inside the body on the next MoveNext, where the body may catch
  // it.
  if (handle_) handle_.promise().resume_with = std::move(e);
}

}  // namespace engine
