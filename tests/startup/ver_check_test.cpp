/*
 * Runs the start-up scene on an engine that the tests step by hand, with a small coroutine in
 * place of the real bootstrap. Build() creates the scene and takes one step, in which the version
 * view appears and the bootstrap makes its first run. Tests then show messages, click OK or
 * restart the game, and read the outcome from the view's page and texts, from counters filled by
 * the collaborators and from captured log lines. The collaborators are shared by the process, so
 * SetUp installs them before a scene is built and TearDown resets process state.
 */
#include "startup/ver_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/game_application.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "startup/ok_presser.h"
#include "startup/startup_collaborators.h"
#include "startup/startup_scene.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/font_cache.h"
#include "ui/package.h"
#include "ui/root.h"
#include "ui/slider.h"
#include "ui/text_field.h"
#include "ui/toolkit.h"

namespace roomshell {

namespace {

// Lets StartGame and RestartGame work with a real component without running Lua.
class StubLuaHost : public LuaHost {
 public:
  void OnLoadFinished() override {}  // no program to run
  void OnApplicationPause1() override {}
  void OnApplicationActive() override {}
  void Reload(const std::string&) override {}
};

// A bootstrap that counts its runs, waits a frame and then does `finish`.
engine::Task FakeBootstrap(int* runs, VerCheck* check, std::function<void(VerCheck&)> finish) {
  // Counted before the first wait, so runs_ goes up as soon as the coroutine starts, while finish
  // follows a frame later.
  ++*runs;
  co_yield engine::NextFrame{};
  // With no finish the run ends quietly and the view stays on its progress page.
  if (finish) finish(*check);
}

class VerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = engine_test::MakeTempDir("roomshell-startup-");
    engine::EngineOptions options;
    options.persistent_data_path = dir_ / "data";
    options.installed_data_path = dir_ / "installed";
    // Time moves on just when a test steps the engine, so delays can be counted in frames: 60
    // frames are one second.
    options.manual_clock = true;
    engine_ = std::make_unique<engine::Engine>(options);
    StartupCollaborators& with = StartupCollaborators::Get();
    with.read_asset_config = [this](const std::string& path) { asset_configs_.push_back(path); };
    with.destroy_all_resources = [this] { ++destroy_alls_; };
    with.secure_bootstrap = [this](VerCheck& check) {
      // finish_ is copied into the coroutine here, so a test must set it before the run that is to
      // use it.
      return FakeBootstrap(&runs_, &check, finish_);
    };
    log_id_ = engine::Log::Subscribe(
        [this](const std::string& text, const std::string&, engine::LogType) {
          // The prefix is 14 characters long, its space included, so report_ keeps just the text
          // after it.
          if (text.starts_with("[VersionView] ")) report_.push_back(text.substr(14));
        });
  }

  // The order matters: the log subscription ends first, so shutting down adds nothing to report_;
  // the scene lets go of its objects while the engine still exists; the directory goes last, when
  // the engine no longer uses it.
  void TearDown() override {
    engine::Log::Unsubscribe(log_id_);
    scene_ = {};
    engine_.reset();
    test_support::ResetProcessState();
    std::filesystem::remove_all(dir_);
  }

  void Build(StartupSceneOptions options = {}) {
    scene_ = BuildStartupScene(options);
    engine_->Step();  // Start: the view appears, CheckNet begins
  }

  // Looked up on each call because a restart replaces the view. It is null after
  // DisposeVersionView, and then the helpers below must not be called.
  ui::Component* View() const { return scene_.verCheck->versionView(); }
  // Page 0 shows progress, page 1 a message with the OK button.
  int Page() const { return View()->GetController("state")->selectedIndex(); }
  std::string Tip() const { return View()->GetChild("tex_tip")->asTextField()->text(); }
  ui::Button* Ok() const { return View()->GetChild("btn_ok")->asButton(); }

  std::filesystem::path dir_;
  std::unique_ptr<engine::Engine> engine_;
  StartupScene scene_;
  int runs_ = 0;
  std::function<void(VerCheck&)> finish_;
  std::vector<std::string> asset_configs_;
  int destroy_alls_ = 0;
  int log_id_ = 0;
  std::vector<std::string> report_;
};

TEST_F(VerCheckTest, StartShowsTheViewBeneathEverythingAndRunsTheBootstrap) {
  // Put on the root before the scene is built, so the view has to be inserted beneath it, at index
  // 0, and not just added at the end.
  auto game_ui = std::make_shared<ui::Component>();
  ui::Root::Instance().AddChild(game_ui);
  Build();
  EXPECT_EQ(VerCheck::Instance(), scene_.verCheck.get());
  ASSERT_NE(View(), nullptr);
  EXPECT_EQ(View()->resourceURL(), "ui://Hotupdate/Version");
  EXPECT_EQ(ui::Root::Instance().GetChildAt(0), View());
  EXPECT_EQ(ui::Root::Instance().GetChildAt(1), game_ui.get());
  EXPECT_EQ(View()->width(), ui::Root::Instance().width());
  ui::Root::Instance().SetSize(720, 1280);  // the view follows the root
  EXPECT_EQ(View()->height(), 1280);
  EXPECT_EQ(Page(), 0);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(asset_configs_, std::vector<std::string>{"base/embed"});
  ui::Slider* bar = View()->GetChild("pb_progress")->asSlider();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->min(), 0);
  EXPECT_EQ(bar->max(), 100);
}

TEST_F(VerCheckTest, TwoTipsInARowKeepTheSecondTextAndAction) {
  Build();
  std::vector<std::string> actions;
  scene_.verCheck->ShowTip("第一条", [&] { actions.push_back("first"); });
  // Page() is read when the action runs, so the recorded text "second:0" reveals the order of the
  // page change and the action.
  scene_.verCheck->ShowTip("第二条",
                           [&] { actions.push_back("second:" + std::to_string(Page())); });
  EXPECT_EQ(Page(), 1);
  EXPECT_EQ(Tip(), "第二条");
  EXPECT_TRUE(scene_.verCheck->IsOkShown());
  Ok()->FireClick();
  EXPECT_EQ(actions, std::vector<std::string>{"second:0"});  // back on page 0 first
  EXPECT_FALSE(scene_.verCheck->IsOkShown());
}

// A null action is allowed: OK then just leads back to page 0.
TEST_F(VerCheckTest, TipWithoutActionOnlyReturnsToProgress) {
  Build();
  scene_.verCheck->ShowTip("网络错误", nullptr);
  Ok()->FireClick();
  EXPECT_EQ(Page(), 0);
  Ok()->FireClick();  // clicking again changes nothing
  EXPECT_EQ(Page(), 0);
}

TEST_F(VerCheckTest, RetryFromTheMessageRunsTheBootstrapAgain) {
  finish_ = [](VerCheck& check) {
    // The inner lambda outlives this call, but its reference is to the VerCheck itself and not to
    // a local, so it is still good when OK is clicked.
    check.ShowTip("更新验证未通过，请检查网络后重试。",
                  [&check] { check.StartCoroutine(check.CheckNet()); });
  };
  Build();
  engine_->Step();
  EXPECT_EQ(Page(), 1);
  EXPECT_EQ(runs_, 1);
  Ok()->FireClick();
  // No step lies between the click and this check: the new coroutine runs up to its first wait
  // inside the click. Its message needs the next step, so page 0 shows in between.
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(Page(), 0);
  engine_->Step();
  EXPECT_EQ(Page(), 1);  // the retry failed the same way
}

TEST_F(VerCheckTest, RestartWhileAMessageIsShownStartsOverOnPageZero) {
  Build();
  // Must be in place before StartGame, which creates the Lua host through it.
  HostCollaborators::Get().add_lua_host = [](engine::GameObject& go, bool) {
    return go.AddComponent<StubLuaHost>();
  };
  scene_.app->StartGame();
  auto lua_host = scene_.app->luaClient();
  // This font and the package below stand for what a running game has loaded. After the restart
  // both must be gone, with just the start-up package "Hotupdate" left.
  ui::FontCache::RegisterFont(std::make_shared<ui::Font>(ui::Font{"Song", {}}));
  ui::Package::AddPackage("game/ui", R"({"name": "Game", "components": []})");
  scene_.verCheck->ShowTip("发现新版本，无需卸载。确认后下载安装。", [] {});
  // Shares ownership of the old view, so that it can still be asked whether it was disposed, and
  // so that the new view cannot get the same address, which would spoil the comparison.
  auto old_view = std::dynamic_pointer_cast<ui::Component>(View()->shared_from_this());

  scene_.app->RestartGame();
  EXPECT_TRUE(old_view->isDisposed());
  EXPECT_NE(View(), old_view.get());
  EXPECT_EQ(Page(), 0);
  EXPECT_EQ(Tip(), "");
  EXPECT_TRUE(lua_host->IsDestroyed());
  EXPECT_EQ(ui::FontCache::size(), 0u);
  EXPECT_EQ(ui::Package::PackageNames(), std::vector<std::string>{"Hotupdate"});
  EXPECT_EQ(destroy_alls_, 1);
  EXPECT_EQ(ui::Root::Instance().numChildren(), 1);
  EXPECT_EQ(runs_, 1);  // one frame later
  // The restart puts up the new view at once but leaves the bootstrap to this step, so the count
  // goes from 1 to 2 here.
  engine_->Step();
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(scene_.app->gameObject()->GetComponent<LuaHost>(), nullptr);
}

TEST_F(VerCheckTest, TheLogReadsLikeTheScreen) {
  Build();
  ui::Slider* bar = View()->GetChild("pb_progress")->asSlider();
  View()->GetChild("tex_info")->asTextField()->set_text("已下载 1.0MB / 2.0MB");
  for (int frame = 1; frame <= 60; ++frame) {  // one second of steady progress
    // Changes the bar in each of 60 frames and ends at 60 * 99 / 60 = 99.
    bar->set_value(frame * 99.0 / 60);
    engine_->Step();
  }
  // Logging of progress is thinned out, so the last value may still be waiting. Without these
  // frames the final "progress: 99.0%" could be missing.
  engine_->RunFrames(30);  // the held-back value comes out
  scene_.verCheck->ShowTip("请重试", nullptr);
  Ok()->FireClick();

  // Progress lines depend on timing, so they are checked by number and last value, the other lines
  // by exact text and order.
  std::vector<std::string> progress;
  std::vector<std::string> others;
  for (const std::string& line : report_) {
    (line.starts_with("progress: ") ? progress : others).push_back(line);
  }
  EXPECT_LE(progress.size(), 6u);  // a few lines a second, not one a frame
  EXPECT_GE(progress.size(), 3u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "progress: 99.0%");
  EXPECT_EQ(others, (std::vector<std::string>{"page 0: progress", "info: 已下载 1.0MB / 2.0MB",
                                              "page 1: message (OK button shown)", "tip: 请重试",
                                              "page 0: progress"}));

  report_.clear();
  scene_.verCheck->DisposeVersionView();
  EXPECT_EQ(report_, std::vector<std::string>{"closed"});
  EXPECT_EQ(scene_.verCheck->versionView(), nullptr);
  // A late caller may still report something after the view is closed.
  scene_.verCheck->ShowTip("no view", nullptr);  // harmless without a view
}

TEST_F(VerCheckTest, OkIsPressedAfterTheGivenDelayOrOnRequest) {
  Build({.printLog = false, .press_ok_after = 2.0});
  int clicks = 0;
  scene_.verCheck->ShowTip("自动", [&] { ++clicks; });
  // 100 frames are 100 / 60 = 1.67 s, short of the 2 s delay; the next 30 bring it to 2.17 s.
  engine_->RunFrames(100);  // 1.67 s
  EXPECT_EQ(clicks, 0);
  engine_->RunFrames(30);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(Page(), 0);

  scene_.verCheck->ShowTip("手动", [&] { ++clicks; });
  // One step follows, far less than the 2 s delay, so this click comes from the message and not
  // from the timer.
  engine_->SendMessage(StartupScene::kHostObject, OkPresser::kMessage, "");
  engine_->Step();
  EXPECT_EQ(clicks, 2);
  engine_->SendMessage(StartupScene::kHostObject, OkPresser::kMessage, "");
  engine_->Step();  // nothing shown: nothing clicked
  EXPECT_EQ(clicks, 2);
}

TEST_F(VerCheckTest, EnterAtTheTerminalClicksTheShownOk) {
  Build();
  int clicks = 0;
  scene_.verCheck->ShowTip("按回车", [&] { ++clicks; });

  // The terminal is a pipe here; put it where standard input is.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard input, so it can be put back for the tests that follow in this
  // process.
  int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_GE(::dup2(fds[0], STDIN_FILENO), 0);
  {
    // Created after the pipe has taken the place of standard input, and destroyed at the end of
    // this block, before the old input returns.
    TerminalInput terminal(StartupScene::kHostObject);
    ASSERT_EQ(::write(fds[1], "\n", 1), 1);
    // The reader runs in real time; give it a bounded while.
    for (int i = 0; i < 5000 && clicks == 0; ++i) {
      // The loop makes at most 5000 turns of at least 1 ms, so a click that does not come fails
      // the check below instead of hanging the test.
      engine_->Step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fds[1]);  // end of input: the reader stops by itself
  }
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(fds[0]);
  // One newline gives exactly one click.
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(Page(), 0);
}

}  // namespace

}  // namespace roomshell
