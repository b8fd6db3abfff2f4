// Runs the top-level stepped tasks of the engine (one ScheduledTask per
// StartCoroutine): each keeps a stack of the nested tasks it is running and
// the wait its innermost task yielded. Part of Engine; components use it
// through Component::StartCoroutine.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "engine/task.h"

namespace engine {

class Component;
class FrameClock;

struct ScheduledTask {
  enum class WaitKind { NextFrame, EndOfFrame, Scaled, Realtime, Until, Work, Request, Handle };

  Task root;
  std::vector<Task*> stack;  // root first, innermost running nested task last
  std::weak_ptr<Component> owner;
  const Component* owner_key = nullptr;
  WaitKind kind = WaitKind::NextFrame;
  int64_t wait_frame = 0;  // the frame in which the wait began
  int64_t deadline = 0;    // nanoseconds, for Scaled and Realtime
  std::shared_ptr<WebRequest> request;
  WaitUntil until;  // also the predicate of a Work wait
  TaskHandle awaited;
  bool stepping = false;
  bool finished = false;  // ended or stopped; frames destroyed unless stepping
};

class TaskScheduler {
 public:
  explicit TaskScheduler(FrameClock& clock) : clock_(clock) {}
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  TaskHandle Start(Task task, const std::shared_ptr<Component>& owner);
  void Stop(const TaskHandle& handle);
  void StopAllOf(const Component* owner);
  void StopAll();

  // Frame phases (see Engine::Step).
  void ResumeWaiting();
  void ResumeEndOfFrame();
  // Within the frame, after ResumeWaiting: resumes the tasks whose web
  // request, worker or awaited task is done by now, even when their wait
  // began in this frame. Returns whether any resumed.
  bool ResumeFinishedWithinFrame();
  // Whether a task waits for a web request or a worker still running: work
  // of another thread the frame can wait for (FrameWake).
  bool WaitsForOtherThreads() const;

  // Tasks started and not yet ended or stopped.
  size_t running() const;

 private:
  void Advance(const std::shared_ptr<ScheduledTask>& entry, std::exception_ptr pending);
  // Records the wait; returns an error to resume the task with at once.
  std::exception_ptr Adopt(ScheduledTask& entry, const Wait& wait);
  bool Ready(const ScheduledTask& entry) const;
  // Whether the work, request or task the entry waits for is done, whatever
  // the frame its wait began in.
  static bool DoneElsewhere(const ScheduledTask& entry);
  // Resumes every waiting task `is_ready` accepts (an error it throws
  // resumes the task with that error); returns whether any resumed.
  template <typename IsReady>
  bool ResumeReady(IsReady is_ready);
  void Finish(ScheduledTask& entry);
  void Compact();

  FrameClock& clock_;
  std::vector<std::shared_ptr<ScheduledTask>> tasks_;
  bool in_end_of_frame_ = false;
  int iterating_ = 0;
};

}  // namespace engine
