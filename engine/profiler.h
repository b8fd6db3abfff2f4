// Profiler: where the shell's time goes, for `roomshell --profile FILE`.
//
// While it records, two things are kept, each folded by stack (a stack is
// its frames' names, outermost first, joined by ';'):
//   - phases: the shell's own work, timed exactly. Code marks a phase with a
//     ProfilePhase scope (the frame, its scripts, network events, layout,
//     drawing, the wait for the next frame); a phase's own time is its
//     duration less that of the phases inside it. A ProfileStep names a
//     stretch of work that spans frames (a start-up step): while it lasts,
//     every phase's stack begins with it.
//   - samples: stacks taken by a sampler (the Lua profiler, lua/), each
//     beginning with the phases open when it was taken and weighted with the
//     time it stands for.
// Stop hands both over as a Profile, which writes itself as a speedscope
// file (two profiles, "phases" and "Lua samples", over one frame table).
//
// Nothing is recorded, and a scope costs one test of a flag, unless Start
// was called. Names given to ProfilePhase must outlive the recording
// (literals). Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace engine {

struct Profile {
  // Own time of each phase stack, in milliseconds.
  std::map<std::string, double> phases;
  // Time each sampled stack stands for, in milliseconds.
  std::map<std::string, double> samples;

  // The speedscope JSON file of it (https://www.speedscope.app).
  std::string ToSpeedscope(const std::string& name) const;
};

class Profiler {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockReader = std::function<Clock::time_point()>;

  // Starts recording; `now` reads the time (the steady clock when empty).
  static void Start(ClockReader now = nullptr);
  static bool active() { return active_; }
  // Stops recording and returns what was recorded; phases still open are
  // counted up to now.
  static Profile Stop();

  // The open steps and phases, outermost first, joined by ';' (empty when
  // none is open or nothing records): the stack a sample taken now begins
  // with.
  static std::string OpenStack();
  // Adds `ms` milliseconds to the sampled stack `stack`.
  static void AddSample(const std::string& stack, double ms);
  // The time as the recording reads it.
  static Clock::time_point Now();

 private:
  friend class ProfilePhase;
  friend class ProfileStep;
  static void Enter(const char* name);
  static void Exit();
  static inline bool active_ = false;
};

// Marks a phase for the scope's duration.
class ProfilePhase {
 public:
  static constexpr const char* kFrame = "frame";
  static constexpr const char* kMessages = "messages";
  static constexpr const char* kComponents = "components";
  static constexpr const char* kTasks = "tasks";
  static constexpr const char* kDrawing = "drawing";
  static constexpr const char* kLayout = "layout";
  static constexpr const char* kScripts = "scripts";
  static constexpr const char* kNetworkEvents = "network events";
  static constexpr const char* kBetweenFrames = "between frames";
  static constexpr const char* kWaiting = "waiting for the next frame";

  explicit ProfilePhase(const char* name) : open_(Profiler::active()) {
    if (open_) Profiler::Enter(name);
  }
  ~ProfilePhase() {
    if (open_) Profiler::Exit();
  }
  ProfilePhase(const ProfilePhase&) = delete;
  ProfilePhase& operator=(const ProfilePhase&) = delete;

 private:
  bool open_;
};

// Names a stretch of work that may span frames ("start-up: channel
// manifest"); the step it replaced comes back at the end of the scope.
class ProfileStep {
 public:
  explicit ProfileStep(std::string name);
  ~ProfileStep();
  ProfileStep(const ProfileStep&) = delete;
  ProfileStep& operator=(const ProfileStep&) = delete;

 private:
  std::string previous_;
  bool open_;
};

}  // namespace engine
