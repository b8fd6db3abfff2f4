// The downloads a script makes, through a real Lua VM against a loopback
// server that answers slowly: a long poll answered after a long silence, and
// a download file and a share poster trickled far below any speed floor,
// all finish; a server that stops sending ends them with the no-progress
// error. SlowTransfersTest shortens the engine's times (no progress for 3 s
// instead of 60 s; a speed floor of 64 KiB/s over 1 s, which these requests
// must not have), so it waits seconds, not minutes. RealTimeTransfersTest
// runs the figures a phone on a slow link sees on the engine's own rules,
// every time of them and of the requests' own time-outs scaled to a tenth
// (EngineOptions::web_time_scale). Both wait in real time and are skipped
// under the sanitizers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pictures_fixture.h"
#include "platform/pictures_script_api.h"
#include "script_harness.h"
#include "tests/support/sanitized_build.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kNoProgressSeconds = 3;

// A picture scene whose engine has the times `Options` gives, in a test
// that waits in real time.
class RealTimeTest : public PicturesTest {
 protected:
  void SetUp() override {
    if (test_support::kSanitizedBuild) GTEST_SKIP() << "waits in real time";
    PicturesTest::SetUp();
    Restart(Options());
    RegisterPicturesScriptApi();
  }
  void TearDown() override {
    lua_.reset();
    if (!test_support::kSanitizedBuild) PicturesTest::TearDown();
  }
  virtual engine::EngineOptions Options() = 0;

  std::unique_ptr<ScriptHarness> lua_;
};

class SlowTransfersTest : public RealTimeTest {
 protected:
  engine::EngineOptions Options() override {
    auto options = engine_test::ManualOptions(dir_);
    options.web_no_progress_seconds = kNoProgressSeconds;
    options.web_stall_seconds = 1;
    options.web_stall_bytes_per_second = 64 * 1024;
    return options;
  }

  // `body` in 12 pieces, one every 250 ms.
  static void Trickle(httplib::Response& res, std::string body, const char* type) {
    const size_t piece = body.size() / 12 + 1;
    res.set_chunked_content_provider(
        type, [body = std::move(body), piece](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(milliseconds(250));
          const size_t n = std::min(piece, body.size() - offset);
          return sink.write(body.data() + offset, n);
        });
  }
};

TEST_F(SlowTransfersTest, LongPollsAndSlowDownloadsFinishAndDeadOnesEnd) {
  Build();
  const std::string poster = PngOf(*TwoColours(300, 200));
  const std::string file(16 * 1024, 'f');  // 16 KiB at 4 KiB/s
  std::atomic<bool> over{false};           // outlives the server's handlers
  engine_test::LoopbackServer<> server;
  // One request a connection: stopping never waits out an idle keep-alive.
  server.server().set_keep_alive_max_count(1);
  server.server().Get("/poll", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(milliseconds(2000));  // 35 s of 60, scaled
    res.set_content("poll answer", "text/plain");
  });
  server.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    Trickle(res, file, "application/octet-stream");
  });
  server.server().Get("/poster", [&](const httplib::Request&, httplib::Response& res) {
    Trickle(res, poster, "image/png");
  });
  // A little, then silence until the test is over (or 10 s have gone by).
  server.server().Get("/dead", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        for (int i = 0; i < 200 && !over; ++i) std::this_thread::sleep_for(milliseconds(50));
        return false;
      }
      return sink.write("started", 7);
    });
  });
  server.Start();

  lua_ = std::make_unique<ScriptHarness>();
  lua_->state().SetGlobal("base", server.Url(""));
  lua_->Run(
      "poll = LuaWWW.New(base .. '/poll')\n"
      "dead = LuaWWW.New(base .. '/dead')\n"
      "got_file = false\n"
      "Game.Utils.DownloadFile(base .. '/file', engine.Application.persistentDataPath .. "
      "'/slow.bin', function() got_file = true end)\n"
      "poster = nil\n"
      "QRCodePicture.Take(base .. '/poster', 'nick', '7', function(ok) poster = ok end, false)");
  ASSERT_TRUE(test_support::StepUntil(
      *engine_,
      [&] {
        return lua_->Eval("poll.isDone and dead.isDone and got_file and poster ~= nil") == "true";
      },
      {.wall = std::chrono::seconds(30), .pause = std::chrono::microseconds(500)}))
      << lua_->Eval("poll.error") << " / " << lua_->Eval("dead.error");
  EXPECT_EQ(lua_->Eval("poll.error"), "nil");
  EXPECT_EQ(lua_->Eval("poll.text"), "poll answer");
  EXPECT_EQ(lua_->Eval("dead.error"), "Transfer stalled: no data for 3 s");
  EXPECT_EQ(common::ReadFile(D() / "slow.bin"), file);
  EXPECT_EQ(lua_->Eval("poster"), "1");
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(D() / "qrcode7.jpg"), (std::pair{300, 200}));
  over = true;
}

// The engine's own rules and time-outs at a tenth of their times, on its
// real clock: a long poll that the server answers after 35 s of silence,
// and 600 KB trickled at 4 KB/s for 150 s to LuaWWW and to DownloadFile
// (the way of share posters too), all succeed - scaled, 3.5 s and 15 s.
class RealTimeTransfersTest : public RealTimeTest {
 protected:
  engine::EngineOptions Options() override {
    auto options = engine_test::ManualOptions(dir_);
    options.manual_clock = false;
    options.web_time_scale = kScale;
    return options;
  }
  static constexpr double kScale = 0.1;
};

TEST_F(RealTimeTransfersTest, ALongPollAndASlowPhoneLinkFinish) {
  // 4 KB a second for 150 s, at the scale.
  constexpr size_t kPiece = 4000;
  constexpr size_t kPieces = 150;
  std::string body;
  for (size_t i = 0; i < kPieces; ++i) body += std::string(kPiece, static_cast<char>('a' + i % 26));
  std::atomic<bool> over{false};  // ends the server's waits early on a failure
  const auto wait = [&over](std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (!over && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  };
  engine_test::LoopbackServer<> server;
  server.server().set_keep_alive_max_count(1);
  server.server().Get("/poll", [&](const httplib::Request&, httplib::Response& res) {
    wait(milliseconds(static_cast<int>(35'000 * kScale)));
    res.set_content("poll answer", "text/plain");
  });
  server.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          wait(milliseconds(static_cast<int>(1'000 * kScale)));
          return !over && sink.write(body.data() + offset, std::min(kPiece, body.size() - offset));
        });
  });
  server.Start();
  Build();

  lua_ = std::make_unique<ScriptHarness>();
  lua_->state().SetGlobal("base", server.Url(""));
  lua_->state().SetGlobal("expected", body);
  lua_->Run(
      "poll = LuaWWW.New(base .. '/poll')\n"
      "slow = LuaWWW.New(base .. '/trickle')\n"
      "got_file = false\n"
      "Game.Utils.DownloadFile(base .. '/trickle', engine.Application.persistentDataPath .. "
      "'/slow.bin', function() got_file = true end)");
  // The two slow ones end together; a download that fails never calls back,
  // so it is given a few seconds more rather than the whole bound.
  const bool finished = test_support::StepUntil(
      *engine_, [&] { return lua_->Eval("poll.isDone and slow.isDone") == "true"; },
      {.wall = std::chrono::seconds(60)});
  test_support::StepUntil(*engine_, [&] { return lua_->Eval("got_file") == "true"; },
                          {.wall = std::chrono::seconds(3)});
  over = true;
  ASSERT_TRUE(finished) << lua_->Eval("poll.error") << " / " << lua_->Eval("slow.error");
  EXPECT_EQ(lua_->Eval("got_file"), "true");
  EXPECT_EQ(lua_->Eval("poll.error"), "nil");
  EXPECT_EQ(lua_->Eval("poll.text"), "poll answer");
  EXPECT_EQ(lua_->Eval("slow.error"), "nil");
  EXPECT_EQ(lua_->Eval("slow.text == expected"), "true");
  EXPECT_EQ(common::ReadFile(D() / "slow.bin"), body);
}

}  // namespace

}  // namespace roomshell
