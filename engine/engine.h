// The headless engine: owns the scene, the frame clock, the stepped tasks,
// the message queue, the preference store and the web transfers.
//
// One engine is live at a time (Engine::Current()); tests create one per
// test. A frame (Step) runs, in order:
//   1. publish web transfer state; deliver queued messages
//   2. Start for components added since the last frame
//   3. Update for every started, enabled component
//   4. resume tasks whose wait is over (next frame, elapsed time, finished
//      web request or task, predicate); a nested task that ends resumes its
//      parent in the same frame. Then, while tasks wait for a web request or
//      a worker's result and the frame may still wait, wait for them and
//      resume each in this frame as its wait ends (and whoever waits for it
//      in turn), so that work done within the frame costs no frame. Under
//      the real clock the frame waits until a quarter of a frame before the
//      next one is due; under the manual clock for manual_frame_wait of
//      wall time (none by default)
//   5. draw the screen (the frame drawer, when one is set)
//   6. resume tasks waiting for the end of the frame
//   7. carry out deferred destroys (OnDestroy, then release)
// Drawing comes before the end-of-frame tasks so that a capture taken at the
// end of a frame sees what this frame drew.
//
// Clocks: the real clock paces Run/RunFrames/RunUntil at the target frame
// rate, sleeping between frames; the manual clock (tests) makes every Step
// exactly 1/60 s of virtual scaled and real time and never sleeps. Under the
// manual clock a Step that has web requests in flight waits up to a
// millisecond of wall time for the transfer thread, so frames do not race
// ahead of loopback transfers.
//
// Main thread only, except SendMessage, which may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "engine/frame_clock.h"
#include "engine/frame_times.h"
#include "engine/preferences.h"
#include "engine/task_scheduler.h"

namespace engine {

class GameObject;
class WebRequest;
class WebTransfers;

struct EngineOptions {
  std::filesystem::path persistent_data_path;
  std::filesystem::path installed_data_path;
  // The application's data folder; empty: the installed data path.
  std::filesystem::path data_path;
  bool manual_clock = false;
  // A PEM file of CA certificates trusted in addition to the system's.
  std::string extra_ca_file;
  // The system CA bundle; empty: libcurl's built-in default. Either way the
  // extra CA file is trusted in addition to it.
  std::string system_ca_file;
  int target_frame_rate = 60;
  // The no-progress rule of every web request, on top of its own time-out:
  // a transfer that moves no byte either way for web_no_progress_seconds of
  // wall time is aborted ("Transfer stalled: no data for N s"). The speed
  // floor of the requests that ask for it (WebRequest::minimumSpeed): one
  // moving fewer than web_stall_bytes_per_second on average over
  // web_stall_seconds is aborted ("Transfer stalled: less than ..."). Zero
  // or less gives the default; tests shorten the times rather than wait
  // them out.
  int web_no_progress_seconds = 60;
  int web_stall_seconds = 30;
  int web_stall_bytes_per_second = 1024;
  // Under the manual clock: the wall time a frame waits for web requests
  // and workers its tasks wait for, before leaving them to the next frame
  // (step 4 of a frame). Zero: none, every such wait takes a frame.
  std::chrono::milliseconds manual_frame_wait{0};
  // Test-only: multiplies every time of those rules and every request's
  // own time-out (and divides the speed floor), so a test can wait a tenth
  // of the real times with the real proportions (StallRule::time_scale).
  double web_time_scale = 1;
};

class Engine {
 public:
  // Creates the persistent data directory if missing and loads the
  // preference store. Throws InvalidOperationException while another engine
  // is live.
  explicit Engine(EngineOptions options);
  // Stops every task, destroys the scene (OnDestroy) and aborts transfers.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The live engine; throws InvalidOperationException when there is none.
  static Engine& Current();
  static Engine* TryCurrent();

  // One frame. Under the real clock it does not sleep; the Run functions pace.
  void Step();
  void RunFrames(int64_t frames);
  // Steps until pred() is true (checked before each frame) or max_frames
  // frames have run or Quit was called. Returns pred()'s last value.
  bool RunUntil(const std::function<bool()>& pred, int64_t max_frames);
  // Steps until Quit.
  void Run();

  // Calls OnApplicationQuit on every component, then the quitting event's
  // subscribers (once), and makes the Run functions return.
  void Quit();
  bool quitRequested() const { return quit_requested_; }
  // The application's quitting event. Returns an id for
  // UnsubscribeQuitting; ids are never reused. A subscriber may unsubscribe
  // itself, or others, while the event runs.
  int SubscribeQuitting(std::function<void()> handler);
  void UnsubscribeQuitting(int id);
  // Calls OnApplicationPause(paused) on every component when the state changes.
  void SetPaused(bool paused);
  bool paused() const { return paused_; }

  // Queues a message for the scene object named `object_name`: at the start
  // of the next frame every live component of the first live object with
  // that name that registered `method` is called with `arg`. A message
  // nobody receives is logged as a warning. Thread-safe.
  void SendMessage(std::string object_name, std::string method, std::string arg);

  // What draws the screen once a frame (step 5); empty: nothing is drawn.
  // An exception it raises is logged as an error and the frame goes on.
  void SetFrameDrawer(std::function<void()> drawer) { frame_drawer_ = std::move(drawer); }

  const EngineOptions& options() const { return options_; }
  FrameClock& clock() { return clock_; }
  // How long the last frames' work took (Step, without the wait after it).
  const FrameTimes& frameTimes() const { return frame_times_; }
  TaskScheduler& scheduler() { return scheduler_; }
  PreferenceStore& preferences() { return preferences_; }
  // The transfer thread, started on first use.
  std::shared_ptr<WebTransfers> transfers();

  // For GameObject and WebRequest.
  void AddObject(std::shared_ptr<GameObject> object);
  std::shared_ptr<GameObject> FindObject(std::string_view name) const;
  void ScheduleStart(std::shared_ptr<Component> component);
  void ScheduleDestroy(std::shared_ptr<GameObject> object);
  void ScheduleDestroy(std::shared_ptr<Component> component);
  void TrackRequest(std::shared_ptr<WebRequest> request);
  const std::vector<std::shared_ptr<GameObject>>& objects() const { return objects_; }

 private:
  struct Message {
    std::string object_name, method, arg;
  };

  void DeliverMessages();
  void StartComponents();
  void UpdateComponents();
  void PublishRequests();
  void RunDestroys();
  void DrawFrame();
  void WaitForNextFrame();
  void WaitForTransfersIfIdle();
  void FinishWaitsWithinFrame();
  template <class F>
  void ForEachComponent(F&& f);

  // Makes this the current engine for exactly its lifetime, even when a
  // later member fails to construct.
  struct Registration {
    explicit Registration(Engine* engine);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };

  Registration registration_;
  EngineOptions options_;
  FrameClock clock_;
  PreferenceStore preferences_;
  TaskScheduler scheduler_;
  std::shared_ptr<WebTransfers> transfers_;

  std::vector<std::shared_ptr<GameObject>> objects_;
  std::vector<std::shared_ptr<Component>> to_start_;
  std::vector<std::shared_ptr<GameObject>> destroy_objects_;
  std::vector<std::shared_ptr<Component>> destroy_components_;
  std::vector<std::weak_ptr<WebRequest>> in_flight_;
  std::function<void()> frame_drawer_;
  FrameTimes frame_times_;

  common::Mutex messages_mutex_;
  std::vector<Message> messages_ ROOMSHELL_GUARDED_BY(messages_mutex_);

  std::vector<std::pair<int, std::shared_ptr<std::function<void()>>>> quitting_;
  int next_quitting_id_ = 1;

  bool quit_requested_ = false;
  bool quit_sent_ = false;
  bool paused_ = false;
  bool in_step_ = false;
};

}  // namespace engine
