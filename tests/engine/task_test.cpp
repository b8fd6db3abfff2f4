// Stepped tasks: when each kind of wait resumes, nesting, manual stepping
// with forwarding, stopping, cleanup and exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/log.h"
#include "engine/task.h"
#include "engine/time.h"
#include "engine/web_request.h"
#include "engine/worker.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/stepping.h"

namespace {

using engine::Task;
using engine_test::EngineTest;
using engine_test::Host;

// Records "what@frame" lines.
struct Events {
  std::vector<std::string> lines;
  void Mark(const std::string& what) {
    // Without a current engine there is no frame to read, so the mark gets -1. This lets the tests
    // that step a task by hand, with no engine, use the same recorder.
    int64_t frame = engine::Engine::TryCurrent() ? engine::Time::frameCount() : -1;
    lines.push_back(what + "@" + std::to_string(frame));
  }
};

// Marks when its frame is destroyed, whether the task ended or not.
struct Cleanup {
  // Held by reference, so the Events object must outlive every task frame that contains a Cleanup.
  Events& events;
  std::string name;
  ~Cleanup() { events.Mark(name); }
};

// The first mark runs inside StartCoroutine, before any frame is stepped, so a task started by a
// test body before stepping records "begin@0".
Task WaitThen(Events& e, engine::Wait wait) {
  e.Mark("begin");
  co_yield wait;
  e.Mark("end");
}

// Ends exactly `frames` frames after it begins. The name is taken by value because the coroutine
// frame outlives the caller's temporary string. A reference would dangle after the first yield.
Task Frames(Events& e, std::string name, int frames) {
  // Built only when the body first runs, so a task that never begins records no cleanup. On a
  // normal end it is destroyed after the "-end" mark; when the task is stopped, its mark is the
  // only one.
  Cleanup cleanup{e, name + "-cleanup"};
  for (int i = 0; i < frames; ++i) co_yield engine::NextFrame{};
  e.Mark(name + "-end");
}

// With frames_first at 0 the exception leaves the very first step; with 1 it comes one frame after
// the start.
Task Throws(Events& e, std::string message, int frames_first) {
  for (int i = 0; i < frames_first; ++i) co_yield engine::NextFrame{};
  e.Mark("throw");
  throw common::InvalidDataException(message);
}

class TaskTest : public EngineTest {
 protected:
  // Tasks still running are destroyed with the engine and record their cleanup.
  ~TaskTest() override { engine_.reset(); }
  std::shared_ptr<Host> host_ = engine::GameObject::Create("host")->AddComponent<Host>();
  // A derived class's members die before its base's, so without the reset in the destructor body,
  // tasks destroyed with the engine would write their cleanup marks into a vector that no longer
  // exists.
  Events events_;
};

struct WaitCase {
  const char* name;
  engine::Wait wait;
  double time_scale;
  // Counted from frame 0, where the wait is yielded.
  int64_t resume_frame;
};

// Test lists show the case's name rather than its bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class TaskWaitTest : public TaskTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(TaskWaitTest, ResumesInTheExpectedFrame) {
  const WaitCase& c = GetParam();
  engine::Time::SetTimeScale(c.time_scale);
  host_->StartCoroutine(WaitThen(events_, c.wait));
  // Three frames beyond the expected one are run, and the whole list is compared, so a resume that
  // comes early, late or twice fails the case.
  engine().RunFrames(c.resume_frame + 3);
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"begin@0", "end@" + std::to_string(c.resume_frame)}));
}

bool FrameAtLeast3() { return engine::Time::frameCount() >= 3; }

// The expected frames follow from 60 frames to a second: 1 s is 60 frames, the same second at half
// speed takes 120, and 90 s takes 5400. At time scale 0 scaled time stands still, so that case
// ends only if real time is counted apart from it. Even an empty wait or zero seconds costs one
// frame.
INSTANTIATE_TEST_SUITE_P(
    Waits, TaskWaitTest,
    ::testing::Values(WaitCase{"NextFrame", engine::NextFrame{}, 1.0, 1},
                      WaitCase{"Nothing", std::monostate{}, 1.0, 1},
                      WaitCase{"EndOfFrame", engine::EndOfFrame{}, 1.0, 1},
                      WaitCase{"ZeroSeconds", engine::WaitForSeconds{0}, 1.0, 1},
                      WaitCase{"OneSecond", engine::WaitForSeconds{1.0}, 1.0, 60},
                      WaitCase{"OneScaledSecondAtHalfSpeed", engine::WaitForSeconds{1.0}, 0.5, 120},
                      WaitCase{"RealtimeIgnoresTimeScale", engine::WaitForSecondsRealtime{1.0}, 0.0,
                               60},
                      WaitCase{"NinetyRealSeconds", engine::WaitForSecondsRealtime{90}, 1.0, 5400},
                      WaitCase{"Until", engine::WaitUntil{FrameAtLeast3}, 1.0, 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class Recorder : public engine::Component {
 public:
  explicit Recorder(Events& e) : events_(e) {}
  void Update() override { events_.Mark("update"); }
  void OnDestroy() override { events_.Mark("destroy"); }

 private:
  Events& events_;
};

Task MarkAfter(Events& e, engine::Wait wait, std::string name) {
  co_yield wait;
  e.Mark(name);
}

TEST_F(TaskTest, FramePhasesRunInOrder) {
  auto object = engine::GameObject::Create("recorder");
  auto recorder = object->AddComponent<Recorder>(events_);
  // Started before the next-frame task yet expected after it: the phase of the frame decides the
  // order, not the order of starting.
  host_->StartCoroutine(MarkAfter(events_, engine::EndOfFrame{}, "end-of-frame"));
  host_->StartCoroutine(MarkAfter(events_, engine::NextFrame{}, "next-frame"));
  engine().Step();
  // Destroyed between two steps, the object gets no second Update; its OnDestroy runs within the
  // following frame, hence "destroy@2" and no "update@2".
  engine::GameObject::Destroy(object);
  engine().Step();
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"update@1", "next-frame@1", "end-of-frame@1", "destroy@2"}));
}

Task EndOfFrameTwice(Events& e) {
  co_yield engine::EndOfFrame{};
  e.Mark("first");
  co_yield engine::EndOfFrame{};  // yielded at the end of a frame: the next one's end
  e.Mark("second");
}

// If the second yield were served in the phase that is already running, both marks would carry
// frame 1.
TEST_F(TaskTest, EndOfFrameYieldedAtTheEndOfAFrameWaitsForTheNextOne) {
  host_->StartCoroutine(EndOfFrameTwice(events_));
  engine().RunFrames(3);
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"first@1", "second@2"}));
}

Task StartedDuringUpdate(Events& e) {
  e.Mark("begin");
  co_yield engine::NextFrame{};
  e.Mark("end");
}

class Starter : public engine::Component {
 public:
  explicit Starter(Events& e) : events_(e) {}
  void Update() override {
    // The frame check starts the task once only. Update comes before the phase that resumes
    // next-frame waits, so a NextFrame yielded here must not be taken as due later in this same
    // frame.
    if (engine::Time::frameCount() == 1) StartCoroutine(StartedDuringUpdate(events_));
  }

 private:
  Events& events_;
};

TEST_F(TaskTest, TaskStartedInAFrameWaitsForTheNextFrame) {
  engine::GameObject::Create("starter")->AddComponent<Starter>(events_);
  engine().RunFrames(3);
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"begin@1", "end@2"}));
}

Task Parent(Events& e) {
  e.Mark("parent-begin");
  // The child begins in frame 0 within this yield and ends two frames later. Its frame is cleaned
  // up before the parent goes on, which is why "child-cleanup" precedes "parent-end".
  co_yield Frames(e, "child", 2);
  e.Mark("parent-end");
}

TEST_F(TaskTest, NestedTaskRunsToItsEndAndResumesParentInTheSameFrame) {
  host_->StartCoroutine(Parent(events_));
  engine().RunFrames(4);
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"parent-begin@0", "child-end@2",
                                                     "child-cleanup@2", "parent-end@2"}));
}

Task Middle(Events& e) {
  // Nothing is caught here, so the exception passes through this level and ends it before the mark
  // below.
  co_yield Throws(e, "deep failure", 1);
  e.Mark("middle-not-reached");
}

Task Catcher(Events& e) {
  try {
    co_yield Middle(e);
    e.Mark("not-reached");
  } catch (const common::InvalidDataException& ex) {
    e.Mark(std::string("caught ") + ex.what());
  }
  // This yield stands after the handler because C++ forbids suspending a coroutine inside a catch
  // block. Reaching "after" shows that a task which caught a nested failure can still wait as
  // usual.
  co_yield engine::NextFrame{};
  e.Mark("after");
}

TEST_F(TaskTest, NestedExceptionComesOutWhereTheTaskWasYielded) {
  host_->StartCoroutine(Catcher(events_));
  engine().RunFrames(3);
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"throw@1", "caught deep failure@1", "after@2"}));
}

class LogCapture {
 public:
  // The callback captures this, so the object must stay where it was built for as long as it is
  // subscribed.
  LogCapture()
      : id_(engine::Log::Subscribe(
            [this](const std::string& text, const std::string&, engine::LogType type) {
              entries.emplace_back(type, text);
            })) {}
  // Unsubscribing here keeps the log from calling into a destroyed object.
  ~LogCapture() { engine::Log::Unsubscribe(id_); }
  // Declared before id_, so the list already exists when the initialiser of id_ subscribes.
  std::vector<std::pair<engine::LogType, std::string>> entries;

 private:
  int id_;
};

TEST_F(TaskTest, ExceptionEscapingTopLevelTaskIsLoggedAndEndsIt) {
  LogCapture log;
  auto handle = host_->StartCoroutine(Throws(events_, "top failure", 1));
  // The start only reaches the first yield; the throw comes in frame 1, so the handle is still
  // running here.
  EXPECT_TRUE(handle.IsRunning());
  engine().RunFrames(2);
  EXPECT_FALSE(handle.IsRunning());
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].first, engine::LogType::Exception);
  // The logged text is the exception's type name, a colon and its message.
  EXPECT_EQ(log.entries[0].second, "InvalidDataException: top failure");
}

// The core as the bootstrap runs it: stepped by hand, its waits forwarded.
Task Core(Events& e) {
  e.Mark("core-begin");
  co_yield engine::WaitForSeconds{0.5};
  e.Mark("core-timer");
  co_yield Frames(e, "core-child", 2);
  e.Mark("core-end");
}

Task Forwarder(Events& e) {
  // The hand-stepped task lives in this coroutine's frame, so its state survives the yields below
  // and goes away with the forwarder.
  Task core = Core(e);
  while (core.MoveNext()) co_yield core.Current();
  e.Mark("outer-end");
}

Task Direct(Events& e) {
  co_yield Core(e);
  e.Mark("outer-end");
}

// Half a second is 30 frames, and the child's two frames bring the end to 32, well within the 40
// that are run. Yielding the task directly has to give the same list as forwarding its waits one
// by one.
TEST_F(TaskTest, ForwardingWhatAHandSteppedTaskYieldsKeepsItsTiming) {
  host_->StartCoroutine(Forwarder(events_));
  engine().RunFrames(40);
  // A copy, since the list is cleared and reused for the second run.
  auto forwarded = events_.lines;
  events_.lines.clear();
  Restart();
  // The old host belonged to the engine that Restart replaced, so the second run needs a new one;
  // its frame count begins at 0 again, which makes the two lists comparable.
  host_ = engine::GameObject::Create("host")->AddComponent<Host>();
  host_->StartCoroutine(Direct(events_));
  engine().RunFrames(40);
  EXPECT_EQ(forwarded, events_.lines);
  EXPECT_EQ(forwarded,
            (std::vector<std::string>{"core-begin@0", "core-timer@30", "core-child-end@32",
                                      "core-child-cleanup@32", "core-end@32", "outer-end@32"}));
}

Task TrappingForwarder(Events& e) {
  Task core = Throws(e, "core failure", 1);
  while (true) {
    try {
      // The first call runs to the NextFrame yield in frame 0, the second throws in frame 1. Only
      // stepping is inside the try, so the yield below is not covered by the handler.
      if (!core.MoveNext()) break;
    } catch (const std::exception& ex) {
      e.Mark(std::string("trapped ") + ex.what());
      break;
    }
    co_yield core.Current();
  }
  e.Mark("outer-end");
}

TEST_F(TaskTest, HandSteppedTaskErrorsComeOutOfMoveNext) {
  host_->StartCoroutine(TrappingForwarder(events_));
  engine().RunFrames(3);
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"throw@1", "trapped core failure@1", "outer-end@1"}));
}

Task Enumerated(Events& e) {
  Cleanup cleanup{e, "cleanup"};
  co_yield engine::WaitForSeconds{2};
  co_yield engine::EndOfFrame{};
}

TEST(TaskEnumeratorTest, MoveNextAndCurrentStepTheBodyWithoutAnEngine) {
  Events e;
  Task t = Enumerated(e);
  // Creating a task runs none of its body, so it has no wait to show yet, though it is not done
  // either.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.Current()));
  EXPECT_FALSE(t.IsDone());
  ASSERT_TRUE(t.MoveNext());
  ASSERT_TRUE(std::holds_alternative<engine::WaitForSeconds>(t.Current()));
  EXPECT_EQ(std::get<engine::WaitForSeconds>(t.Current()).seconds, 2);
  ASSERT_TRUE(t.MoveNext());
  EXPECT_TRUE(std::holds_alternative<engine::EndOfFrame>(t.Current()));
  // Suspended at its last yield, the body still holds its locals, so the cleanup has not run.
  EXPECT_TRUE(e.lines.empty());
  // The step after the last yield runs the body to its end and reports false; further calls keep
  // returning false, and Current goes back to the empty wait.
  EXPECT_FALSE(t.MoveNext());
  EXPECT_TRUE(t.IsDone());
  EXPECT_FALSE(t.MoveNext());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.Current()));
}

TEST(TaskEnumeratorTest, DestroyingAPartlyRunTaskRunsItsCleanup) {
  Events e;
  {
    Task t = Enumerated(e);
    // One step is needed to enter the body and build the Cleanup local; without it there would be
    // nothing to record.
    t.MoveNext();
  }
  ASSERT_EQ(e.lines.size(), 1u);
  EXPECT_TRUE(e.lines[0].starts_with("cleanup@"));
}

// The exception comes out once. Afterwards the task counts as done, and another step returns false
// instead of throwing again.
TEST(TaskEnumeratorTest, MoveNextRethrowsAndEnds) {
  Events e;
  Task t = Throws(e, "x", 0);
  EXPECT_THROW(t.MoveNext(), common::InvalidDataException);
  EXPECT_TRUE(t.IsDone());
  EXPECT_FALSE(t.MoveNext());
}

TEST_F(TaskTest, StopDestroysTheFrameAtOnce) {
  auto handle = host_->StartCoroutine(Parent(events_));
  // Leaves the child in the middle of its two-frame wait, so stopping must tear down both levels
  // with no "end" mark from either.
  engine().Step();
  host_->StopCoroutine(handle);
  EXPECT_FALSE(handle.IsRunning());
  // The nested child's cleanup ran with the parent's frame.
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"parent-begin@0", "child-cleanup@1"}));
  engine().RunFrames(3);
  // Further frames add nothing, so no wait of the stopped task was left behind to fire later.
  EXPECT_EQ(events_.lines.size(), 2u);
}

TEST_F(TaskTest, DestroyingTheComponentStopsOnlyItsTasksAtOnce) {
  auto other = engine::GameObject::Create("other")->AddComponent<Host>();
  host_->StartCoroutine(Frames(events_, "mine", 5));
  auto survivor = other->StartCoroutine(Frames(events_, "other", 2));
  engine().Step();
  // Unlike OnDestroy, which waits for the next frame, the component's tasks end within this call,
  // so the cleanup carries frame 1.
  engine::GameObject::Destroy(host_);
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"mine-cleanup@1"}));
  // host_ still keeps the C++ object alive, so the call itself is valid, but a destroyed component
  // starts nothing and hands back a handle that is not running.
  EXPECT_FALSE(host_->StartCoroutine(Frames(events_, "late", 1)).IsRunning());
  engine().RunFrames(3);
  // The late task never began, so it had nothing to clean up.
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"mine-cleanup@1", "other-end@2", "other-cleanup@2"}));
}

TEST_F(TaskTest, StopAllCoroutinesStopsEveryTaskOfTheComponent) {
  auto a = host_->StartCoroutine(Frames(events_, "a", 5));
  auto b = host_->StartCoroutine(Frames(events_, "b", 5));
  host_->StopAllCoroutines();
  EXPECT_FALSE(a.IsRunning());
  EXPECT_FALSE(b.IsRunning());
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"a-cleanup@0", "b-cleanup@0"}));
}

// Takes a pointer because the handle does not exist until StartCoroutine returns, by which time
// the body has already run to its first yield. That first NextFrame makes sure the handle is
// assigned before it is read.
Task StopsItself(Events& e, Host& host, engine::TaskHandle* self) {
  Cleanup cleanup{e, "cleanup"};
  co_yield engine::NextFrame{};
  // A running body cannot have its frame destroyed beneath it, so the stop takes effect at the
  // next yield: the following mark is still made, then the cleanup runs in the same frame.
  host.StopCoroutine(*self);
  e.Mark("still-running-until-yield");
  co_yield engine::NextFrame{};
  e.Mark("not-reached");
}

TEST_F(TaskTest, TaskStoppingItselfEndsAtItsNextYield) {
  engine::TaskHandle handle;
  handle = host_->StartCoroutine(StopsItself(events_, *host_, &handle));
  engine().RunFrames(3);
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"still-running-until-yield@1", "cleanup@1"}));
  EXPECT_FALSE(handle.IsRunning());
}

Task WaitsForHandle(Events& e, engine::TaskHandle other) {
  co_yield other;
  e.Mark("other-finished");
}

// The worker yields three times and ends in frame 3. The waiter goes on in that frame, after the
// worker's cleanup, and not one frame later.
TEST_F(TaskTest, YieldingAHandleWaitsForThatTask) {
  auto worker = host_->StartCoroutine(Frames(events_, "worker", 3));
  host_->StartCoroutine(WaitsForHandle(events_, worker));
  engine().RunFrames(5);
  EXPECT_EQ(events_.lines,
            (std::vector<std::string>{"worker-end@3", "worker-cleanup@3", "other-finished@3"}));
}

Task YieldsItself(Events& e, Task* self) {
  try {
    // The refusal is thrown out of the yield itself, so the task can catch it and end normally
    // instead of waiting for itself for ever.
    co_yield *self;
  } catch (const common::InvalidOperationException&) {
    e.Mark("refused");
  }
}

Task WaitsForOwnHandle(Events& e, engine::TaskHandle* self) {
  // Lets StartCoroutine return and the test store the handle; before that, *self would still be an
  // empty handle.
  co_yield engine::NextFrame{};
  try {
    co_yield *self;
  } catch (const common::InvalidOperationException&) {
    e.Mark("refused");
  }
}

TEST_F(TaskTest, ATaskCannotWaitForItsOwnHandle) {
  engine::TaskHandle handle;
  handle = host_->StartCoroutine(WaitsForOwnHandle(events_, &handle));
  engine().RunFrames(2);
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"refused@1"}));
  EXPECT_FALSE(handle.IsRunning());
}

TEST_F(TaskTest, ATaskCannotWaitForItself) {
  // The scheduler runs the root task in place, so a task can reach itself only
  // through a hand-stepped copy it was given.
  Task self;
  self = YieldsItself(events_, &self);
  // The pointer is a parameter and not a capture: captures live in the closure object, which is
  // gone after this statement, while parameters are kept in the coroutine's own frame.
  Task outer = [](Task* inner) -> Task { co_yield *inner; }(&self);
  host_->StartCoroutine(std::move(outer));
  // No frame is stepped; the refusal comes during StartCoroutine itself, hence frame 0.
  EXPECT_EQ(events_.lines, (std::vector<std::string>{"refused@0"}));
}

// A worker's result, a web request and a task waiting for a task that
// waits for a worker, each yielded in frame 1 (after a first NextFrame) for
// work that takes 20 ms of wall time: with a frame that may wait, the task
// goes on in frame 1; without, in a later frame.
class WithinFrameTest : public ::testing::TestWithParam<bool> {};

Task AfterWork(Events& e, std::string name) {
  co_yield engine::NextFrame{};
  auto work = engine::OnWorker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 1;
  });
  while (!work.Ready()) co_yield work.Wait();
  e.Mark(name);
}

Task AfterRequest(Events& e, std::string url) {
  co_yield engine::NextFrame{};
  // The local keeps the request at hand across the yield, so its result can be read after the task
  // resumes.
  auto request = engine::WebRequest::Get(url);
  co_yield request;
  e.Mark(request->result() == engine::WebRequest::Result::Success ? "request" : "request failed");
}

Task AfterTask(Events& e, engine::TaskHandle other) {
  co_yield engine::NextFrame{};
  co_yield other;
  e.Mark("handle");
}

TEST_P(WithinFrameTest, WaitsForOtherThreadsEndInTheirFrameWhenItMayWait) {
  const bool may_wait = GetParam();
  // Declared before the engine, so the directory is removed only after the engine is gone.
  engine_test::TempDir dir;
  engine::EngineOptions options = engine_test::ManualOptions(dir);
  // An upper limit for one frame's wait, far above the 20 ms of work, so a slow machine does not
  // push the tasks into a later frame.
  if (may_wait) options.manual_frame_wait = std::chrono::seconds(30);
  engine::Engine engine(options);
  std::filesystem::create_directories(dir.path() / "install");
  common::AtomicReplace(dir.path() / "install" / "a.txt", std::string_view("a"));
  auto host = engine::GameObject::Create("host")->AddComponent<Host>();
  Events events;
  engine::TaskHandle worker = host->StartCoroutine(AfterWork(events, "worker"));
  host->StartCoroutine(AfterTask(events, worker));
  host->StartCoroutine(AfterRequest(events, "file://" + (dir.path() / "install/a.txt").string()));
  // With pauses of 100 microseconds, 2000 frames come to about 200 ms, ten times the length of the
  // work.
  const int frames = 2000;
  test_support::StepUntil(engine, [&] { return events.lines.size() == 3; },
                          {.frames = frames, .pause = std::chrono::microseconds(100)});
  // The three tasks depend on different threads and may finish in any order, so the lines are
  // sorted before they are compared.
  std::sort(events.lines.begin(), events.lines.end());
  if (may_wait) {
    EXPECT_EQ(events.lines, (std::vector<std::string>{"handle@1", "request@1", "worker@1"}));
  } else {
    // Checked first because the loop below would pass on an empty list.
    ASSERT_EQ(events.lines.size(), 3u);
    // The suffix includes the @, so "worker@11" does not match and only frame 1 itself fails.
    for (const std::string& line : events.lines) EXPECT_FALSE(line.ends_with("@1")) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, WithinFrameTest, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "MayWait" : "NoWait";
});

}  // namespace
