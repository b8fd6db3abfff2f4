/*
 * Runs the scene frame by frame, one live engine per process. Step publishes finished web
 * requests, delivers queued messages, starts and updates components, resumes waiting tasks, draws,
 * resumes end-of-frame tasks and then carries out the destroys. Destroying is two-phase: a
 * destroyed_ flag hides an object or component from the passes, and RunDestroys later removes it
 * from the lists, so indices stay valid while callbacks run. Run, RunFrames and RunUntil repeat
 * Step plus a wait until Quit is requested.
 */
#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/frame_wake.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "engine/profiler.h"
#include "engine/web_request.h"
#include "engine/web_transfers.h"

namespace engine {

namespace {

std::atomic<Engine*> g_current{nullptr};

constexpr const char* kPreferencesFile = "preferences.txt";

// Runs inside the constructor's initialiser list, so a bad folder throws before the preferences
// are built. An empty `dir` skips the folder checks and gives the bare file name.
std::filesystem::path PreparePersistent(const std::filesystem::path& dir) {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec)) {
      throw common::IOException("Cannot use the data folder " + dir.string() +
                                ": it is not a folder");
    }
    if (ec)
      throw common::IOException("Cannot create the data folder " + dir.string() + ": " +
                                ec.message());
  }
  return dir / kPreferencesFile;
}

// Contains a callback's exception so the rest of the pass still runs. Only types derived from
// std::exception are caught; anything else propagates to the caller.
template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Log::Exception(e);
  }
}

}  // namespace

Engine::Registration::Registration(Engine* engine) {
  Engine* expected = nullptr;
  // Swaps only when the slot is null, so two engines cannot both register. When this throws, the
  // destructor does not run for the half-built Registration, which leaves the running engine's
  // pointer in place.
  if (!g_current.compare_exchange_strong(expected, engine)) {
    throw common::InvalidOperationException("Another engine is already running");
  }
}

Engine::Registration::~Registration() { g_current.store(nullptr); }

// The later initialisers read options_, since the parameter has been moved from by then.
Engine::Engine(EngineOptions options)
    : registration_(this),
      options_(std::move(options)),
      clock_(options_.manual_clock, options_.target_frame_rate),
      preferences_(PreparePersistent(options_.persistent_data_path)),
      scheduler_(clock_),
      transfers_(std::make_shared<WebTransfers>(
          options_.extra_ca_file, options_.system_ca_file,
          StallRule{options_.web_stall_seconds, options_.web_stall_bytes_per_second,
                    options_.web_no_progress_seconds, options_.web_time_scale})) {}

// Runs while g_current still points here, because registration_ is destroyed only after this body.
// OnDestroy callbacks can therefore still reach the engine through Current().
Engine::~Engine() {
  scheduler_.StopAll();
  // Everything still in the scene is destroyed with the engine.
  for (auto& object : objects_) {
    if (!object->destroyed_) {
      object->destroyed_ = true;
      for (auto& c : object->components_) {
        // Skips components already destroyed, so none is queued here a second time and given
        // OnDestroy twice.
        if (c->destroyed_) continue;
        c->destroyed_ = true;
        destroy_components_.push_back(c);
      }
    }
  }
  RunDestroys();
  // OnDestroy callbacks may have started new tasks, so the scheduler is emptied again before the
  // objects go.
  scheduler_.StopAll();
  objects_.clear();
  to_start_.clear();
  // Shutdown comes before the last Publish, so requests still held elsewhere receive the outcome
  // it leaves them with.
  transfers_->Shutdown();
  for (auto& weak : in_flight_) {
    if (auto request = weak.lock()) request->Publish();
  }
  in_flight_.clear();
  transfers_.reset();
}

Engine& Engine::Current() {
  Engine* engine = g_current.load();
  if (engine == nullptr) throw common::InvalidOperationException("No engine is running");
  return *engine;
}

Engine* Engine::TryCurrent() { return g_current.load(); }

std::shared_ptr<WebTransfers> Engine::transfers() { return transfers_; }

void Engine::Step() {
  if (in_step_) throw common::InvalidOperationException("Engine::Step called from inside a frame");
  in_step_ = true;
  // Clears the flag on every way out, including an exception; otherwise each later Step would
  // throw.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{in_step_};

  const auto began = std::chrono::steady_clock::now();
  ProfilePhase frame(ProfilePhase::kFrame);
  clock_.BeginFrame();
  PublishRequests();
  {
    ProfilePhase phase(ProfilePhase::kMessages);
    DeliverMessages();
  }
  {
    ProfilePhase phase(ProfilePhase::kComponents);
    StartComponents();
    UpdateComponents();
  }
  {
    ProfilePhase phase(ProfilePhase::kTasks);
    scheduler_.ResumeWaiting();
    FinishWaitsWithinFrame();
  }
  {
    ProfilePhase phase(ProfilePhase::kDrawing);
    DrawFrame();
  }
  {
    ProfilePhase phase(ProfilePhase::kTasks);
    scheduler_.ResumeEndOfFrame();
    RunDestroys();
  }
  WaitForTransfersIfIdle();
  frame_times_.Add(began, std::chrono::steady_clock::now() - began);
}

void Engine::DrawFrame() {
  if (!frame_drawer_) return;
  try {
    // A drawing failure is logged here so that end-of-frame tasks and destroys still run in this
    // frame.
    frame_drawer_();
  } catch (const std::exception& e) {
    Log::Error("[Engine] drawing the frame failed: " + common::ErrorTypeName(e) + ": " + e.what());
  }
}

void Engine::RunFrames(int64_t frames) {
  for (int64_t i = 0; i < frames && !quit_requested_; ++i) {
    Step();
    WaitForNextFrame();
  }
}

// Tests `pred` before each frame and once more after the loop: with max_frames 3 it is called at
// most four times, and with 0 just once. After a quit the result is still whatever `pred` says.
bool Engine::RunUntil(const std::function<bool()>& pred, int64_t max_frames) {
  const auto done = [&] {
    ProfilePhase phase(ProfilePhase::kBetweenFrames);
    return pred();
  };
  for (int64_t i = 0; i < max_frames && !quit_requested_; ++i) {
    if (done()) return true;
    Step();
    WaitForNextFrame();
  }
  return done();
}

void Engine::Run() {
  while (!quit_requested_) {
    Step();
    WaitForNextFrame();
  }
}

void Engine::WaitForNextFrame() {
  ProfilePhase phase(ProfilePhase::kWaiting);
  clock_.WaitForNextFrame();
}

void Engine::Quit() {
  quit_requested_ = true;
  if (quit_sent_) return;
  quit_sent_ = true;
  ForEachComponent([](Component& c) { c.OnApplicationQuit(); });
  // Iterates over a copy because handlers may subscribe or unsubscribe. The copied shared_ptr
  // keeps a handler alive even if it unsubscribes itself while running, and the lookup below skips
  // those removed by an earlier handler.
  const auto subscribers = quitting_;
  for (const auto& [id, handler] : subscribers) {
    const bool still = std::any_of(quitting_.begin(), quitting_.end(),
                                   [id = id](const auto& s) { return s.first == id; });
    if (still) (*handler)();
  }
}

int Engine::SubscribeQuitting(std::function<void()> handler) {
  const int id = next_quitting_id_++;
  quitting_.emplace_back(id, std::make_shared<std::function<void()>>(std::move(handler)));
  return id;
}

void Engine::UnsubscribeQuitting(int id) {
  std::erase_if(quitting_, [id](const auto& s) { return s.first == id; });
}

void Engine::SetPaused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  ForEachComponent([paused](Component& c) { c.OnApplicationPause(paused); });
}

void Engine::SendMessage(std::string object_name, std::string method, std::string arg) {
  common::MutexLock lock(messages_mutex_);
  messages_.push_back({std::move(object_name), std::move(method), std::move(arg)});
}

template <class F>
void Engine::ForEachComponent(F&& f) {
  // The object count is fixed up front, so objects added by a callback are left out of this pass.
  // The component count is read anew each time, so components added to the current object are
  // included.
  const size_t count = objects_.size();
  for (size_t i = 0; i < count; ++i) {
    auto object = objects_[i];
    if (object->destroyed_) continue;
    for (size_t j = 0; j < object->components_.size(); ++j) {
      auto component = object->components_[j];
      if (component->destroyed_) continue;
      Guarded([&] { f(*component); });
    }
  }
}

void Engine::AddObject(std::shared_ptr<GameObject> object) {
  objects_.push_back(std::move(object));
}

std::shared_ptr<GameObject> Engine::FindObject(std::string_view name) const {
  for (const auto& object : objects_) {
    if (!object->destroyed_ && object->name_ == name) return object;
  }
  return nullptr;
}

void Engine::ScheduleStart(std::shared_ptr<Component> component) {
  to_start_.push_back(std::move(component));
}

void Engine::ScheduleDestroy(std::shared_ptr<GameObject> object) {
  destroy_objects_.push_back(std::move(object));
}

void Engine::ScheduleDestroy(std::shared_ptr<Component> component) {
  destroy_components_.push_back(std::move(component));
}

void Engine::TrackRequest(std::shared_ptr<WebRequest> request) {
  in_flight_.push_back(std::move(request));
}

void Engine::PublishRequests() {
  std::erase_if(in_flight_, [](const std::weak_ptr<WebRequest>& weak) {
    auto request = weak.lock();
    return !request || request->Publish();
  });
}

void Engine::DeliverMessages() {
  std::vector<Message> messages;
  {
    common::MutexLock lock(messages_mutex_);
    // Takes the whole queue and frees the lock before any handler runs. A handler may thus call
    // SendMessage without deadlock, and its message waits for the next frame.
    messages.swap(messages_);
  }
  for (const auto& m : messages) {
    auto object = FindObject(m.object_name);
    bool received = false;
    if (object) {
      for (size_t j = 0; j < object->components_.size(); ++j) {
        auto component = object->components_[j];
        if (component->destroyed_) continue;
        // HandleMessage stands left of the || so that every live component gets the message, even
        // after one has accepted it.
        Guarded([&] { received = component->HandleMessage(m.method, m.arg) || received; });
      }
    }
    if (!received) {
      Log::Warning("SendMessage " + m.method + " to \"" + m.object_name + "\" has no receiver");
    }
  }
}

void Engine::StartComponents() {
  // A Start may add components; they start in this frame as well.
  while (!to_start_.empty()) {
    auto batch = std::move(to_start_);
    to_start_.clear();
    for (auto& component : batch) {
      if (component->destroyed_ || component->started_) continue;
      // Set before the call, so a Start that throws is not retried and the component still gets
      // updates. Being disabled does not hold Start back.
      component->started_ = true;
      Guarded([&] { component->Start(); });
    }
  }
}

void Engine::UpdateComponents() {
  const size_t count = objects_.size();
  for (size_t i = 0; i < count; ++i) {
    GameObject* object = objects_[i].get();
    if (object->destroyed_) continue;
    for (size_t j = 0; j < object->components_.size(); ++j) {
      Component* component = object->components_[j].get();
      // A component added during this pass may be reached here but is not started yet, so its
      // first Update comes next frame, after its Start.
      if (component->destroyed_ || !component->started_ || !component->enabled_) continue;
      auto hold = object->components_[j];
      Guarded([&] { component->Update(); });
    }
  }
}

void Engine::RunDestroys() {
  // OnDestroy may destroy more; go round until nothing is left.
  while (!destroy_components_.empty() || !destroy_objects_.empty()) {
    auto components = std::move(destroy_components_);
    destroy_components_.clear();
    for (auto& component : components) {
      // Tasks stop before OnDestroy, so their cleanup runs while the component is still attached
      // to its object.
      scheduler_.StopAllOf(component.get());
      Guarded([&] { component->OnDestroy(); });
      if (GameObject* owner = component->game_object_) {
        std::erase(owner->components_, component);
        component->game_object_ = nullptr;
      }
    }
    auto objects = std::move(destroy_objects_);
    destroy_objects_.clear();
    for (auto& object : objects) std::erase(objects_, object);
  }
}

void Engine::FinishWaitsWithinFrame() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline;
  if (clock_.manual()) {
    if (options_.manual_frame_wait.count() <= 0) return;
    deadline = Clock::now() + options_.manual_frame_wait;
  } else {
    // What is left of the frame keeps a quarter for drawing it.
    deadline = clock_.nextFrameDue() - std::chrono::nanoseconds(clock_.frameNanos() / 4);
  }
  for (;;) {
    // Read before publishing, so a wake that arrives during the checks below is not slept through.
    const uint64_t seen = FrameWake::Count();
    PublishRequests();
    // A resumed task may make further progress possible, so the loop goes round again before
    // looking at the deadline.
    if (scheduler_.ResumeFinishedWithinFrame()) continue;
    if (!scheduler_.WaitsForOtherThreads() || Clock::now() >= deadline) return;
    FrameWake::WaitUntil(seen, deadline);
  }
}

void Engine::WaitForTransfersIfIdle() {
  if (!clock_.manual() || in_flight_.empty()) return;
  transfers_->WaitForCompletion(std::chrono::milliseconds(1));
}

}  // namespace engine
