#include "app/test_console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/builtin_ui_packages.h"
#include "app/exception_reporter.h"
#include "app/game_application.h"
#include "app/host_collaborators.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/list.h"
#include "ui/package.h"
#include "ui/root.h"
#include "ui/text_field.h"
#include "ui/toolkit.h"

namespace roomshell {

namespace {

using engine::LogType;

class TestConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::Log::SetStderrLevel(engine::LogLevel::None);
    RegisterBuiltinUiPackages();
    // No release yet: the console's package is the built-in one.
    ui::Package::SetResourceLoader([](const std::string&) { return std::nullopt; });
    HostCollaborators::Get() = HostCollaborators{};
  }
  void TearDown() override {
    console_.reset();
    test_support::ResetProcessState();
    engine::Log::SetStderrLevel(engine::LogLevel::Info);
  }

  // The texts the list shows, top to bottom.
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    ui::List* list = List();
    if (list == nullptr) return out;
    for (const auto& item : list->children())
      out.push_back(item->asCom()->GetChild("n0")->asTextField()->text());
    return out;
  }
  ui::List* List() const {
    if (!console_->view()) return nullptr;
    return console_->view()->GetChild("list")->asList();
  }
  ui::Controller* Page() const { return console_->view()->GetController("log"); }
  bool OnRoot() const {
    return console_->view() && console_->view()->parent() == &ui::Root::Instance();
  }

  engine_test::TempDir dir_;
  engine::Engine engine_{engine_test::ManualOptions(dir_)};
  std::unique_ptr<TestConsole> console_ = std::make_unique<TestConsole>();
};

TEST_F(TestConsoleTest, KeepsTheLatestTextsAndShowsThemFromTheItemPool) {
  console_->Open();
  ASSERT_TRUE(OnRoot());
  EXPECT_EQ(console_->view()->width(), ui::Root::Instance().width());
  std::vector<std::string> sent;
  for (int i = 1; i <= 21; ++i) {
    sent.push_back("message " + std::to_string(i));
    engine::Log::Info(sent.back());
  }
  // The 21st message drops the first.
  std::vector<std::string> latest(sent.begin() + 1, sent.end());
  EXPECT_EQ(console_->logs(), latest);
  EXPECT_EQ(Shown(), latest);
  // Refills take the items back from the pool instead of making new ones.
  EXPECT_EQ(List()->poolSize(), 0u);

  console_->view()->GetChild("btn_clear")->asButton()->FireClick();
  EXPECT_TRUE(console_->logs().empty());
  EXPECT_TRUE(Shown().empty());
  EXPECT_EQ(List()->poolSize(), 20u);

  console_->maxLogCount = 2;
  for (const char* text : {"a", "b", "c"}) engine::Log::Warning(text);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(TestConsoleTest, OnlyAnErrorSwitchesTheLogPageOnAndOnlyWithErrorAutoOpen) {
  struct Case {
    LogType type;
    bool errorAutoOpen;
    bool switched;
  };
  const Case cases[] = {
      {LogType::Error, true, true},      {LogType::Error, false, false},
      {LogType::Warning, true, false},   {LogType::Assert, true, false},
      {LogType::Exception, true, false}, {LogType::Log, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    console_ = std::make_unique<TestConsole>();
    console_->errorAutoOpen = c.errorAutoOpen;
    console_->Open();
    EXPECT_EQ(Page()->selectedIndex(), 0);
    EXPECT_FALSE(List()->IsShown());
    engine::Log::Write(c.type, "something");
    EXPECT_EQ(console_->IsOn(), c.switched);
    EXPECT_EQ(Page()->selectedIndex(), c.switched ? 1 : 0);
    EXPECT_EQ(List()->IsShown(), c.switched);
    EXPECT_EQ(console_->logs(), std::vector<std::string>{"something"});
  }
}

TEST_F(TestConsoleTest, ClosedConsoleCollectsNothingAndKeepsWhatItHad) {
  console_->Open();
  engine::Log::Info("before");
  const ui::Component* view = console_->view().get();
  console_->Close();
  EXPECT_FALSE(OnRoot());
  engine::Log::Info("while closed");
  console_->Close();  // closing twice changes nothing

  console_->Open();
  console_->Open();  // every frame while printLog is on: no second subscription
  EXPECT_EQ(console_->view().get(), view);  // made once, reused
  EXPECT_TRUE(OnRoot());
  EXPECT_EQ(ui::Root::Instance().numChildren(), 1);
  engine::Log::Info("after");
  EXPECT_EQ(console_->logs(), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(Shown(), (std::vector<std::string>{"before", "after"}));
}

TEST_F(TestConsoleTest, MessageDuringTheRefillIsDropped) {
  console_->maxLogCount = 1;  // so the one item changes its text on every refill
  console_->Open();
  engine::Log::Info("first");
  // A text change of an item hands the console a message while it refills
  // the list, as the UI toolkit might.
  ui::TextField* n0 = List()->GetChildAt(0)->asCom()->GetChild("n0")->asTextField();
  int inner = 0;
  n0->onChanged.Add([&] {
    ++inner;
    console_->HandleLog("from the refill", "", LogType::Log);
  });
  engine::Log::Info("second");
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(console_->logs(), std::vector<std::string>{"second"});
  // The mark is cleared again afterwards.
  engine::Log::Info("third");
  EXPECT_EQ(inner, 2);
  EXPECT_EQ(console_->logs(), std::vector<std::string>{"third"});
}

TEST_F(TestConsoleTest, OpenButtonIsHiddenAndFlipsThePageAndRaisesTheView) {
  console_->Open();
  ui::Button* open = console_->view()->GetChild("btn_open")->asButton();
  EXPECT_FALSE(open->visible());
  auto other = std::make_shared<ui::Component>();
  ui::Root::Instance().AddChild(other);
  open->FireClick();
  EXPECT_TRUE(console_->IsOn());
  EXPECT_EQ(Page()->selectedIndex(), 1);
  EXPECT_EQ(ui::Root::Instance().GetChildIndex(console_->view().get()), 1);
  open->FireClick();
  EXPECT_FALSE(console_->IsOn());
  EXPECT_EQ(Page()->selectedIndex(), 0);
}

TEST_F(TestConsoleTest, MessagesOfOtherThreadsWaitForTheMainThread) {
  console_->Open();
  engine::Log::Info("main 1");
  std::thread worker([] {
    engine::Log::Info("worker 1");
    engine::Log::Error("worker 2");
  });
  worker.join();
  // Nothing of the worker's reached the view from its thread.
  EXPECT_EQ(console_->logs(), std::vector<std::string>{"main 1"});
  console_->errorAutoOpen = true;
  console_->Open();  // the next frame
  EXPECT_EQ(console_->logs(), (std::vector<std::string>{"main 1", "worker 1", "worker 2"}));
  EXPECT_TRUE(console_->IsOn());

  // Messages waiting when the console closes are not collected.
  std::thread late([] { engine::Log::Info("late"); });
  late.join();
  console_->Close();
  console_->Open();
  EXPECT_EQ(console_->logs().back(), "worker 2");
}

// A thread that logs faster than the frames come: what waits is bounded,
// and the console says how much it dropped.
TEST_F(TestConsoleTest, MessagesOfOtherThreadsPastTheBoundAreCounted) {
  console_->maxLogCount = 3;
  console_->Open();
  std::thread worker([] {
    for (size_t i = 0; i < TestConsole::kMaxWaiting + 250; ++i)
      engine::Log::Info("worker " + std::to_string(i));
  });
  worker.join();
  console_->Open();
  EXPECT_EQ(console_->logs(),
            (std::vector<std::string>{"worker 998", "worker 999", "250 log messages dropped"}));
  console_->Open();
  EXPECT_EQ(console_->logs().back(), "250 log messages dropped");
}

TEST_F(TestConsoleTest, ViewDisposedFromOutside) {
  console_->Open();
  engine::Log::Info("kept");
  ui::Root::Instance().Dispose();  // the UI emptied, as a reset does
  engine::Log::Info("closes the console");
  EXPECT_FALSE(console_->IsOpen());
  EXPECT_EQ(console_->logs(), std::vector<std::string>{"kept"});
  // The view is made once: the next Open makes no new one and puts
  // nothing on the root, and the console closes again at its next message.
  const ui::Component* made = console_->view().get();
  console_->Open();
  EXPECT_EQ(console_->view().get(), made);
  EXPECT_TRUE(console_->view()->isDisposed());
  EXPECT_EQ(ui::Root::Instance().numChildren(), 0);
  engine::Log::Info("not kept");
  EXPECT_FALSE(console_->IsOpen());
  EXPECT_EQ(console_->logs(), std::vector<std::string>{"kept"});
}

TEST_F(TestConsoleTest, TheApplicationsQuittingEventClosesAnOpenConsole) {
  console_->Open();
  engine::Log::Info("before quit");
  engine_.Quit();  // no application host: the console's own subscription
  EXPECT_FALSE(console_->IsOpen());
  EXPECT_FALSE(OnRoot());
  engine::Log::Info("after quit");
  EXPECT_EQ(console_->logs(), std::vector<std::string>{"before quit"});
}

TEST_F(TestConsoleTest, MissingPackageLeavesTheConsoleWithoutAView) {
  // A package that has no such view: the console stays without a screen
  // and every message is ignored, without an error reaching the caller.
  ui::Toolkit::Reset();
  ui::Package::SetResourceLoader([](const std::string& name) -> std::optional<std::string> {
    if (name == "base/embed/ui/DebugLog_fui.bytes") return R"({"name":"DebugLog","components":[]})";
    return std::nullopt;
  });
  console_->Open();
  EXPECT_EQ(console_->view(), nullptr);
  engine::Log::Info("ignored");
  EXPECT_TRUE(console_->logs().empty());
  console_->Close();
  EXPECT_EQ(ui::Root::Instance().numChildren(), 0);
}

// The application host makes the console and the reporter at StartGame,
// opens or closes the console every frame after printLog, closes it on quit
// and drops it on a restart.
TEST_F(TestConsoleTest, ApplicationHostDrivesTheConsole) {
  // The console and the facade the shell's set makes.
  HostCollaborators& with = HostCollaborators::Get();
  with.make_console = [] { return std::make_unique<TestConsole>(); };
  with.make_reporter = [] { return std::make_unique<ExceptionReporter>(); };
  auto go = engine::GameObject::Create("GameApplication");
  GameApplication::SceneSettings settings;
  settings.printLog = true;
  auto app = go->AddComponent<GameApplication>(settings);
  engine_.Step();
  EXPECT_EQ(app->console(), nullptr);

  app->StartGame();
  auto* console = dynamic_cast<TestConsole*>(app->console());
  ASSERT_NE(console, nullptr);
  app->SetBuglyUserID("player-1");  // reaches the facade, which keeps nothing
  app->AddBuglyUserValue("room", "42");
  engine_.Step();
  EXPECT_TRUE(console->IsOpen());
  engine::Log::Info("in the game");
  EXPECT_EQ(console->logs(), std::vector<std::string>{"in the game"});

  app->printLog = false;
  engine_.Step();
  EXPECT_FALSE(console->IsOpen());
  app->printLog = true;
  engine_.Step();
  EXPECT_TRUE(console->IsOpen());

  engine_.Quit();
  EXPECT_FALSE(console->IsOpen());
  engine::Log::Info("after quit");
  EXPECT_EQ(console->logs(), std::vector<std::string>{"in the game"});

  app->RestartGame();
  EXPECT_EQ(app->console(), nullptr);
  engine::GameObject::Destroy(go.get());
  engine_.Step();
}

}  // namespace

}  // namespace roomshell
