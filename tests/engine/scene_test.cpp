// Scene objects and components: lifecycle order, look-ups, deferred destroy,
// message delivery, pause and quit, and the clock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "engine/time.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::GameObject;
using engine_test::EngineTest;

// Components write each callback they get, with the frame it came in, into a list owned by the
// test, and the tests compare that list with the full expected sequence. This checks order, timing
// and the absence of extra calls together. Frames advance only when a test steps the engine, so
// the frame numbers are exact. Awake comes within AddComponent, while Start, updates, messages and
// OnDestroy wait for a step.
class Lifecycle : public engine::Component {
 public:
  Lifecycle(std::vector<std::string>& calls, std::string name)
      : calls_(calls), name_(std::move(name)) {}
  void Awake() override { Note("Awake"); }
  void Start() override { Note("Start"); }
  void Update() override { Note("Update"); }
  void OnApplicationPause(bool paused) override { Note(paused ? "Pause" : "Resume"); }
  void OnApplicationQuit() override { Note("Quit"); }
  void OnDestroy() override { Note("OnDestroy"); }

 private:
  void Note(const std::string& what) {
    // An entry reads like "a.Start@1"; the frame is 0 until the first step.
    calls_.push_back(name_ + "." + what + "@" + std::to_string(engine::Time::frameCount()));
  }
  // Held by reference, so the list must outlive the component, including its OnDestroy.
  std::vector<std::string>& calls_;
  std::string name_;
};

class SceneTest : public EngineTest {
 protected:
  // The engine's teardown still calls OnDestroy, which records into calls_.
  ~SceneTest() override { engine_.reset(); }
  // Members of a derived class are destroyed before those of its base, so without the reset above
  // the engine would outlive this list.
  std::vector<std::string> calls_;
};

TEST_F(SceneTest, LifecycleCallsComeInOrder) {
  auto object = GameObject::Create("app");
  object->AddComponent<Lifecycle>(calls_, "a");
  EXPECT_EQ(calls_, (std::vector<std::string>{"a.Awake@0"}));
  engine().Step();
  engine().Step();
  engine().SetPaused(true);
  engine().SetPaused(true);  // no change, no call
  engine().SetPaused(false);
  engine().Quit();
  engine().Quit();
  // The object counts as destroyed at once, but OnDestroy waits for the next step. It is recorded
  // at frame 3, with no update in that frame.
  GameObject::Destroy(object);
  EXPECT_TRUE(object->IsDestroyed());
  engine().Step();
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"a.Awake@0", "a.Start@1", "a.Update@1", "a.Update@2",
                                      "a.Pause@2", "a.Resume@2", "a.Quit@2", "a.OnDestroy@3"}));
}

TEST_F(SceneTest, TheQuittingEventFollowsTheComponentsOnceAndLetsSubscribersLeave) {
  auto object = GameObject::Create("app");
  object->AddComponent<Lifecycle>(calls_, "a");
  // Declared ahead of the first subscription because its callback captures this variable. The id
  // is filled in later, before Quit runs the callback.
  int second = 0;
  int first = engine().SubscribeQuitting([&] {
    calls_.push_back("first");
    // Unsubscribing in the middle of the delivery takes effect at once: "second" is never recorded
    // although it was subscribed when Quit began.
    engine().UnsubscribeQuitting(second);  // leaves before its turn
  });
  second = engine().SubscribeQuitting([&] { calls_.push_back("second"); });
  const int third = engine().SubscribeQuitting([&] { calls_.push_back("third"); });
  engine().UnsubscribeQuitting(third);
  engine().Quit();
  engine().Quit();
  EXPECT_EQ(calls_, (std::vector<std::string>{"a.Awake@0", "a.Quit@0", "first"}));
  engine().UnsubscribeQuitting(first);
}

class AddsDuringUpdate : public engine::Component {
 public:
  explicit AddsDuringUpdate(std::vector<std::string>& calls) : calls_(calls) {}
  void Update() override {
    // This adds to the object's components while they are being updated. The newcomer wakes at
    // once in frame 1 but gets neither Start nor Update until frame 2.
    if (!added_) gameObject()->AddComponent<Lifecycle>(calls_, "late");
    added_ = true;
  }

 private:
  std::vector<std::string>& calls_;
  bool added_ = false;
};

TEST_F(SceneTest, ComponentAddedDuringUpdateStartsInTheNextFrame) {
  GameObject::Create("app")->AddComponent<AddsDuringUpdate>(calls_);
  engine().RunFrames(2);
  EXPECT_EQ(calls_, (std::vector<std::string>{"late.Awake@1", "late.Start@2", "late.Update@2"}));
}

class Throwing : public engine::Component {
 public:
  void Update() override { throw common::IOException("update failed"); }
};

TEST_F(SceneTest, ExceptionInACallbackIsLoggedAndTheFrameGoesOn) {
  std::vector<std::string> errors;
  int id = engine::Log::Subscribe([&](const std::string& text, const std::string&,
                                      engine::LogType) { errors.push_back(text); });
  auto object = GameObject::Create("app");
  // The throwing component is added first, so the recorded update of "next" shows that its
  // exception did not end the frame. The log text is the exception's type name followed by its
  // message.
  object->AddComponent<Throwing>();
  object->AddComponent<Lifecycle>(calls_, "next");
  engine().Step();
  engine::Log::Unsubscribe(id);
  EXPECT_EQ(errors, (std::vector<std::string>{"IOException: update failed"}));
  EXPECT_EQ(calls_.back(), "next.Update@1");
}

class Base : public engine::Component {};
class Derived : public Base {};
class Other : public engine::Component {};

TEST_F(SceneTest, LookUpByNameAndType) {
  auto first = GameObject::Create("same");
  auto second = GameObject::Create("same");
  auto derived = first->AddComponent<Derived>();
  EXPECT_EQ(GameObject::Find("same"), first);
  EXPECT_EQ(GameObject::Find("missing"), nullptr);
  // A look-up by base type finds a component of a derived type.
  EXPECT_EQ(first->GetComponent<Base>(), derived);
  EXPECT_EQ(first->GetComponent<Other>(), nullptr);
  EXPECT_EQ(derived->gameObject(), first.get());

  GameObject::Destroy(derived);
  EXPECT_EQ(first->GetComponent<Base>(), nullptr);  // destroyed at once for look-ups
  GameObject::Destroy(first);
  // With two objects of one name Find returned the first; once that is destroyed it passes on to
  // the second, without waiting for a step.
  EXPECT_EQ(GameObject::Find("same"), second);
  // The step removes what was marked: the component leaves its object and the object leaves the
  // engine, so only the second one remains. The test's own pointer keeps the first readable.
  engine().Step();
  EXPECT_TRUE(first->components().empty());
  EXPECT_EQ(engine().objects().size(), 1u);
}

TEST_F(SceneTest, DestroyedComponentGetsNoUpdatesAndOneOnDestroy) {
  auto object = GameObject::Create("app");
  auto component = object->AddComponent<Lifecycle>(calls_, "c");
  engine().Step();
  GameObject::Destroy(component);
  // Destroying the owner as well must not lead to a second OnDestroy for the component.
  GameObject::Destroy(object);  // the component is already going
  engine().RunFrames(2);
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"c.Awake@0", "c.Start@1", "c.Update@1", "c.OnDestroy@2"}));
  // Held from outside, the component outlives the scene's hold on it but
  // stays destroyed and detached.
  EXPECT_TRUE(component->IsDestroyed());
  EXPECT_EQ(component->gameObject(), nullptr);
  EXPECT_TRUE(object->components().empty());
}

class Receiver : public engine::Component {
 public:
  explicit Receiver(std::vector<std::string>& calls) {
    // The captured reference is bound to the caller's list, not to the constructor's parameter, so
    // it stays valid after the constructor returns.
    RegisterMessage("OnLogin", [&calls](const std::string& arg) {
      calls.push_back("OnLogin(" + arg + ")@" + std::to_string(engine::Time::frameCount()));
    });
  }
};

TEST_F(SceneTest, MessagesFromAnyThreadArriveAtTheStartOfTheNextFrame) {
  GameObject::Create("SDK")->AddComponent<Receiver>(calls_);
  engine().Step();
  std::thread sender([&] { engine().SendMessage("SDK", "OnLogin", "code-1"); });
  // Joining before the second send fixes the order of the two messages. It also shows that sending
  // alone delivers nothing, as the list is still empty.
  sender.join();
  EXPECT_TRUE(calls_.empty());
  engine().SendMessage("SDK", "OnLogin", "code-2");
  engine().Step();
  EXPECT_EQ(calls_, (std::vector<std::string>{"OnLogin(code-1)@2", "OnLogin(code-2)@2"}));
}

TEST_F(SceneTest, UndeliverableMessagesAreLoggedAsWarnings) {
  GameObject::Create("SDK")->AddComponent<Receiver>(calls_);
  std::vector<std::string> warnings;
  int id = engine::Log::Subscribe(
      [&](const std::string& text, const std::string&, engine::LogType type) {
        if (type == engine::LogType::Warning) warnings.push_back(text);
      });
  // The two messages fail in different ways: no object has the first name, while the second object
  // exists but has no handler for OnShare.
  engine().SendMessage("Nobody", "OnLogin", "x");
  engine().SendMessage("SDK", "OnShare", "x");
  engine().Step();
  engine::Log::Unsubscribe(id);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(warnings.size(), 2u);
}

TEST_F(SceneTest, OnlyOneEngineAtATime) {
  EXPECT_EQ(&engine::Engine::Current(), &engine());
  engine_test::TempDir other;
  // The refused constructor must leave the running engine current, which the next check confirms.
  EXPECT_THROW(engine::Engine(engine_test::ManualOptions(other)),
               common::InvalidOperationException);
  EXPECT_EQ(&engine::Engine::Current(), &engine());
  engine_.reset();
  // TryCurrent reports a missing engine with null, while Current throws.
  EXPECT_EQ(engine::Engine::TryCurrent(), nullptr);
  EXPECT_THROW(engine::Engine::Current(), common::InvalidOperationException);
}

TEST_F(SceneTest, ManualClockAdvancesExactlyOneFrameOfVirtualTime) {
  engine().RunFrames(60);
  EXPECT_EQ(engine::Time::frameCount(), 60);
  // A frame is 1/60 s rounded up to whole nanoseconds, so 60 frames overshoot one second by about
  // 20 ns, well within the tolerance.
  EXPECT_NEAR(engine::Time::realtimeSinceStartup(), 1.0, 1e-6);
  EXPECT_NEAR(engine::Time::deltaTime(), 1.0 / 60, 1e-9);
  engine::Time::SetTimeScale(2);
  engine().RunFrames(60);
  // The scale applies only from here on: 1 s at normal speed plus 1 s counted double makes 3,
  // while the unscaled clocks read 2.
  EXPECT_NEAR(engine::Time::time(), 3.0, 1e-6);
  EXPECT_NEAR(engine::Time::unscaledTime(), 2.0, 1e-6);
  EXPECT_NEAR(engine::Time::realtimeSinceStartup(), 2.0, 1e-6);
  EXPECT_NEAR(engine::Time::deltaTime(), 2.0 / 60, 1e-9);
  EXPECT_THROW(engine::Time::SetTimeScale(-1), common::ArgumentOutOfRangeException);
}

TEST_F(SceneTest, RunUntilStopsOnThePredicateTheBoundOrQuit) {
  EXPECT_TRUE(engine().RunUntil([] { return engine::Time::frameCount() == 5; }, 100));
  EXPECT_EQ(engine::Time::frameCount(), 5);
  // The bound counts frames from the call, not from the start: 5 + 10 = 15. False tells the caller
  // that the predicate never held.
  EXPECT_FALSE(engine().RunUntil([] { return false; }, 10));
  EXPECT_EQ(engine::Time::frameCount(), 15);
  engine().Quit();
  engine().Run();  // returns at once
  EXPECT_EQ(engine::Time::frameCount(), 15);
}

TEST_F(SceneTest, PathsComeFromTheOptions) {
  EXPECT_EQ(engine::Paths::persistentDataPath(), (dir_.path() / "data").string());
  EXPECT_EQ(engine::Paths::installedDataPath(), (dir_.path() / "install").string());
  EXPECT_EQ(engine::Paths::dataPath(), (dir_.path() / "install").string());
  // The data directory exists before anything has been saved in it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "data"));
}

}  // namespace
