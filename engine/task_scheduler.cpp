/*
 * Drives stepped tasks across frames: Start runs a task's first step at once, and later passes
 * resume it when its wait is over. Advance steps the innermost task until Adopt records a wait;
 * Ready or DoneElsewhere then judges that wait, and a resume pass leads back into Advance. Task
 * code, predicates and frame destructors may call back into the scheduler, so an entry's stepping
 * flag puts off destroying its frames, and iterating_ puts off removing entries from tasks_.
 */
#include "engine/task_scheduler.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "engine/frame_clock.h"
#include "engine/log.h"
#include "engine/web_request.h"

namespace engine {

namespace {

// Rounds up so that a wait does not end early: 1.5 nanoseconds becomes 2. Zero, negative and NaN
// give 0. The cut comes before the cast because a double beyond the int64_t range (about 9.22e18)
// has no defined conversion, and half the maximum leaves room to add a clock reading.
int64_t Nanos(double seconds) {
  if (!(seconds > 0)) return 0;
  double n = std::ceil(seconds * static_cast<double>(FrameClock::kNanosPerSecond));
  return n >= 9.2e18 ? INT64_MAX / 2 : static_cast<int64_t>(n);
}

void LogEscaped(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Log::Exception(ex);
  } catch (...) {
    Log::Error("A task ended with an exception of unknown type");
  }
}

}  // namespace

bool TaskHandle::IsRunning() const {
  auto entry = entry_.lock();
  return entry && !entry->finished;
}

TaskScheduler::~TaskScheduler() { StopAll(); }

TaskHandle TaskScheduler::Start(Task task, const std::shared_ptr<Component>& owner) {
  if (!task.valid() || task.IsDone()) return {};
  auto entry = std::make_shared<ScheduledTask>();
  entry->root = std::move(task);
  entry->stack.push_back(&entry->root);
  entry->owner = owner;
  entry->owner_key = owner.get();
  // Listed before the first step, so that StopAllOf or running called from inside that step
  // already sees the task. If the step ends the task, the handle returned is already not running.
  tasks_.push_back(entry);
  TaskHandle handle(entry);
  Advance(entry, nullptr);
  return handle;
}

void TaskScheduler::Stop(const TaskHandle& handle) {
  auto entry = handle.entry_.lock();
  if (!entry || entry->finished) return;
  entry->finished = true;
  // A task stopped during its own step still has frames executing, so it is only marked here, and
  // Advance calls Finish once the step has returned.
  if (!entry->stepping) Finish(*entry);
}

// The owner is compared as an address only; null matches tasks started without an owner. The size
// is read again each round, so tasks a dying frame starts for the same owner are stopped too.
void TaskScheduler::StopAllOf(const Component* owner) {
  for (size_t i = 0; i < tasks_.size(); ++i) {
    auto& entry = *tasks_[i];
    if (entry.owner_key != owner || entry.finished) continue;
    auto hold = tasks_[i];
    entry.finished = true;
    if (!entry.stepping) Finish(entry);
  }
}

void TaskScheduler::StopAll() {
  // Destroying a frame may start or stop other tasks; go round until quiet.
  while (!tasks_.empty()) {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& entry : tasks) {
      if (entry->finished && entry->root.valid() == false) continue;
      entry->finished = true;
      if (!entry->stepping) Finish(*entry);
    }
  }
}

void TaskScheduler::Finish(ScheduledTask& entry) {
  entry.stack.clear();
  entry.request.reset();
  entry.until.predicate = nullptr;
  // Moved out first: the frame's destructors may call back into the scheduler.
  Task dying = std::move(entry.root);
}

void TaskScheduler::Advance(const std::shared_ptr<ScheduledTask>& entry,
                            std::exception_ptr pending) {
  entry->stepping = true;
  while (true) {
    Task* top = entry->stack.back();
    if (pending) top->ResumeWithException(std::exchange(pending, nullptr));
    bool more = false;
    try {
      more = top->MoveNext();
    } catch (...) {
      pending = std::current_exception();
    }
    // Comes before the look at more and Current: a stop wins over whatever the step yielded, and
    // an error the step threw is dropped.
    if (entry->finished) break;  // stopped from inside its own step
    if (!more) {
      // Returning and throwing both end the top task. If a nested task throws, it is popped and
      // the next round resumes its parent with the error; only an error that leaves the root is
      // logged.
      entry->stack.pop_back();
      if (entry->stack.empty()) {
        if (pending) LogEscaped(pending);
        entry->finished = true;
        break;
      }
      continue;  // the parent resumes in the same frame
    }
    const Wait& wait = top->Current();
    if (const auto* nested = std::get_if<NestedTask>(&wait)) {
      // A task already on the stack would be waiting for its own end. The error goes to the task
      // that yielded it, which is still on top and may catch it.
      if (nested->task == nullptr ||
          std::find(entry->stack.begin(), entry->stack.end(), nested->task) != entry->stack.end()) {
        pending = std::make_exception_ptr(
            common::InvalidOperationException("A task cannot wait for itself"));
        continue;
      }
      entry->stack.push_back(nested->task);
      continue;
    }
    pending = Adopt(*entry, wait);
    if (!pending) break;
  }
  entry->stepping = false;
  if (entry->finished) Finish(*entry);
}

std::exception_ptr TaskScheduler::Adopt(ScheduledTask& entry, const Wait& wait) {
  using Kind = ScheduledTask::WaitKind;
  // Ready asks for a later frame than this one: a wait begun in frame 10 can first pass in frame
  // 11, even for 0 seconds.
  entry.wait_frame = clock_.frameCount();
  entry.request.reset();
  entry.until.predicate = nullptr;
  entry.awaited = {};
  entry.kind = Kind::NextFrame;  // also for monostate: a bare yield
  if (std::holds_alternative<EndOfFrame>(wait)) {
    entry.kind = Kind::EndOfFrame;
    // Yielded while the end of this frame is being run: the next frame's end.
    if (in_end_of_frame_) entry.wait_frame += 1;
  } else if (const auto* scaled = std::get_if<WaitForSeconds>(&wait)) {
    entry.kind = Kind::Scaled;
    entry.deadline = clock_.scaledNanos() + Nanos(scaled->seconds);
  } else if (const auto* real = std::get_if<WaitForSecondsRealtime>(&wait)) {
    entry.kind = Kind::Realtime;
    entry.deadline = clock_.realtimeNanos() + Nanos(real->seconds);
  } else if (const auto* until = std::get_if<WaitUntil>(&wait)) {
    if (until->predicate) {
      entry.kind = Kind::Until;
      entry.until = *until;
    }
  } else if (const auto* work = std::get_if<WaitForWork>(&wait)) {
    if (work->ready) {
      entry.kind = Kind::Work;
      entry.until.predicate = work->ready;
    }
  } else if (const auto* request = std::get_if<std::shared_ptr<WebRequest>>(&wait)) {
    if (!*request) return std::make_exception_ptr(common::ArgumentNullException("request"));
    try {
      if (!(*request)->IsSent()) (*request)->Send();
    } catch (...) {
      return std::current_exception();
    }
    // Set only after Send has succeeded, so an entry of this kind holds a non-null request for
    // DoneElsewhere to query.
    entry.kind = Kind::Request;
    entry.request = *request;
  } else if (const auto* handle = std::get_if<TaskHandle>(&wait)) {
    if (handle->entry_.lock().get() == &entry) {
      return std::make_exception_ptr(
          common::InvalidOperationException("A task cannot wait for itself"));
    }
    entry.kind = Kind::Handle;
    entry.awaited = *handle;
  }
  return nullptr;
}

bool TaskScheduler::Ready(const ScheduledTask& entry) const {
  using Kind = ScheduledTask::WaitKind;
  if (clock_.frameCount() <= entry.wait_frame) return false;
  switch (entry.kind) {
    case Kind::NextFrame:
      return true;
    case Kind::EndOfFrame:
      return false;
    case Kind::Scaled:
      return clock_.scaledNanos() >= entry.deadline;
    case Kind::Realtime:
      return clock_.realtimeNanos() >= entry.deadline;
    case Kind::Until:
      return entry.until.predicate();
    case Kind::Work:
    case Kind::Request:
    case Kind::Handle:
      return DoneElsewhere(entry);
  }
  return true;
}

bool TaskScheduler::DoneElsewhere(const ScheduledTask& entry) {
  using Kind = ScheduledTask::WaitKind;
  switch (entry.kind) {
    case Kind::Work:
      return entry.until.predicate();
    case Kind::Request:
      return entry.request->isDone();
    case Kind::Handle:
      return !entry.awaited.IsRunning();
    default:
      return false;
  }
}

template <typename IsReady>
bool TaskScheduler::ResumeReady(IsReady is_ready) {
  ++iterating_;
  bool resumed = false;
  // Tasks started during the pass land beyond count and are left for a later one. Indexing, unlike
  // iterators, survives the reallocation such a start can cause.
  const size_t count = tasks_.size();
  for (size_t i = 0; i < count; ++i) {
    ScheduledTask* entry = tasks_[i].get();
    if (entry->finished || entry->stepping) continue;
    bool ready = false;
    std::exception_ptr error;
    try {
      ready = is_ready(*entry);
    } catch (...) {
      ready = true;
      error = std::current_exception();
    }
    // finished is tested again because the predicate just called may have stopped this very task.
    if (!ready || entry->finished) continue;
    auto hold = tasks_[i];
    Advance(hold, error);
    resumed = true;
  }
  --iterating_;
  Compact();
  return resumed;
}

void TaskScheduler::ResumeWaiting() {
  ResumeReady([this](const ScheduledTask& entry) { return Ready(entry); });
}

bool TaskScheduler::ResumeFinishedWithinFrame() { return ResumeReady(&DoneElsewhere); }

bool TaskScheduler::WaitsForOtherThreads() const {
  using Kind = ScheduledTask::WaitKind;
  return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& e) {
    if (e->finished || e->stepping) return false;
    if (e->kind == Kind::Request) return !e->request->isDone();
    return e->kind == Kind::Work;
  });
}

void TaskScheduler::ResumeEndOfFrame() {
  ++iterating_;
  in_end_of_frame_ = true;
  const int64_t frame = clock_.frameCount();
  const size_t count = tasks_.size();
  for (size_t i = 0; i < count; ++i) {
    ScheduledTask* entry = tasks_[i].get();
    if (entry->finished || entry->stepping) continue;
    if (entry->kind != ScheduledTask::WaitKind::EndOfFrame || entry->wait_frame > frame) continue;
    auto hold = tasks_[i];
    Advance(hold, nullptr);
  }
  in_end_of_frame_ = false;
  --iterating_;
  Compact();
}

void TaskScheduler::Compact() {
  // A pass, even an outer one around this call, walks tasks_ by index, and erasing would shift
  // entries under it. The outermost pass does the removal when it ends.
  if (iterating_ > 0) return;
  std::erase_if(tasks_, [](const std::shared_ptr<ScheduledTask>& e) { return e->finished; });
}

size_t TaskScheduler::running() const {
  // Finished entries stay listed until the next Compact, so the size of tasks_ could be too high.
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& e) { return !e->finished; }));
}

}  // namespace engine
