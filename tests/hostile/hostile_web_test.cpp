// The engine's web requests, as the shell's services make them, against
// hostile servers on loopback: a voice service whose message never ends, a
// release channel that sends one byte a second, and an https address that
// redirects to plain http. Each ends with its own error, keeps nothing of
// what came, and costs the process no more memory than its bound.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/game_application.h"
#include "app/host_collaborators.h"
#include "app/lua_www.h"
#include "engine/audio_source.h"
#include "engine/engine.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "platform/voice.h"
#include "platform/voice_codec.h"
#include "resources/resources_manager.h"
#include "resources/secure_asset_store.h"
#include "secure/secure_release_manifest.h"
#include "tests/hostile/hostile_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/process_state.h"
#include "tests/support/stepping.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace roomshell {

namespace {

using hostile_test::Head;
using hostile_test::kMemoryBudget;
using hostile_test::PeakMemoryGrowth;
using hostile_test::StreamingHttpServer;

constexpr uint64_t kEndless = 100'000'000;
// The stall rule's time, shortened from 30 s so the test waits a few
// seconds of wall time instead.
constexpr int kStallSeconds = 2;

class HostileWebTest : public ::testing::Test {
 protected:
  HostileWebTest()
      : ca_(engine_test::MakeAuthority(dir_.path(), "ca")),
        server_cert_(engine_test::MakeServer(dir_.path(), "server", ca_)) {}

  void SetUp() override {
    log_id_ = engine::Log::Subscribe(
        [this](const std::string& text, const std::string&, engine::LogType) {
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_.push_back(text);
        });
    engine::EngineOptions options;
    options.persistent_data_path = dir_.path() / "data";
    options.installed_data_path = dir_.path() / "install";
    options.manual_clock = true;
    options.extra_ca_file = ca_.cert_file.string();
    options.web_stall_seconds = kStallSeconds;
    engine_ = std::make_unique<engine::Engine>(options);
  }
  void TearDown() override {
    engine_.reset();
    engine::Log::Unsubscribe(log_id_);
  }

  // Steps until `done` holds or a minute of wall time has gone by. The
  // servers answer in real time, so no frame limit stands in for that bound.
  bool RunUntil(const std::function<bool()>& done) {
    return test_support::StepUntil(
        *engine_, done,
        {.wall = std::chrono::seconds(60), .pause = std::chrono::microseconds(100)});
  }
  bool Logged(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const std::string& line : log_) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  engine_test::TempDir dir_;
  engine_test::Credential ca_, server_cert_;
  std::unique_ptr<engine::Engine> engine_;
  std::mutex log_mutex_;  // transfers may log from their thread
  std::vector<std::string> log_;
  int log_id_ = 0;
};

// The voice service answers a message with 100 MB, or with 20 KB that
// inflate past the voice bound: the download stops at its bound, is logged
// with the reason, nothing is called back and nothing of it is kept.
TEST_F(HostileWebTest, AnEndlessOrInflatingVoiceMessageStopsAtItsBound) {
  const common::Bytes bomb = voice_codec::RawDeflate(common::Bytes(20 << 20, 0));
  struct Case {
    StreamingHttpServer::Answer answer;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{Head("200 OK", "Content-Type: application/octet-stream\r\n"), kEndless},
       "[Voice] download of message failed: Response body exceeds the limit of 16777216 bytes"},
      {{Head("200 OK", "Content-Length: " + std::to_string(bomb.size()) + "\r\n") +
            std::string(bomb.begin(), bomb.end()),
        0},
       "[Voice] download of message unreadable: voice data inflates beyond 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    StreamingHttpServer service(c.answer);
    test_support::ResetProcessState();
    auto host = engine::GameObject::Create("GameApplication");
    GameApplication::SceneSettings settings;
    settings.musicSource = host->AddComponent<engine::AudioSource>();
    settings.voiceSource = host->AddComponent<engine::AudioSource>();
    auto app = host->AddComponent<GameApplication>(settings);
    engine_->Step();
    Voice::VoiceDownload = service.Url("/voice/");

    PeakMemoryGrowth memory;
    int clips = 0;
    Voice::DownLoad("message", [&](std::shared_ptr<engine::AudioClip>) { ++clips; });
    EXPECT_TRUE(RunUntil([&] { return Logged(c.logged); }));
    engine_->RunFrames(2);
    EXPECT_EQ(clips, 0);
    EXPECT_LT(memory.bytes(), kMemoryBudget);
    EXPECT_LT(service.sent(), kEndless);

    Voice::VoiceDownload.reset();
    app.reset();
    host.reset();
  }
  engine_.reset();
  test_support::ResetProcessState();
}

// A channel that sends a module one byte a second fails on the stall rule
// long before the download's own 900 s, with the network message, and
// leaves no partial file.
TEST_F(HostileWebTest, AModuleTrickledAtOneBytePerSecondFailsAsAStall) {
  StreamingHttpServer channel(
      {Head("200 OK", "Content-Length: 4096\r\n"), 4096, std::chrono::milliseconds(1000)});
  auto manifest = std::make_shared<SecureReleaseManifest>();
  manifest->Sequence = 1;
  manifest->Platform = "Android";
  manifest->ChannelUrl = channel.Url("/game");
  manifest->InitJson = R"({"Android":{}})";
  SecureReleaseManifest::Module module;
  module.Path = "base/trickle";
  module.Version = "1.0.0";
  module.Sha256 = std::string(64, '0');
  module.Url = "Android/" + module.Sha256 + ".enc";
  module.Size = 4096;
  manifest->Modules[module.Path] = module;
  nimbra::host::ResourcesManager::DestroyAll();
  SecureAssetStore::Configure(manifest);
  auto scene = engine::GameObject::Create("store");
  auto runner = scene->AddComponent<engine::Component>();

  PeakMemoryGrowth memory;
  std::optional<std::optional<std::string>> outcome;
  runner->StartCoroutine(SecureAssetStore::EnsureModule(
      module.Path, nullptr, [&](const std::optional<std::string>& message) { outcome = message; }));
  ASSERT_TRUE(RunUntil([&] { return outcome.has_value(); }));
  engine_->RunFrames(2);
  EXPECT_EQ(*outcome, std::optional<std::string>(SecureAssetStore::kDownloadFailed));
  EXPECT_TRUE(Logged("download of base/trickle failed: Transfer stalled"));
  EXPECT_EQ(channel.connections(), 1);
  EXPECT_LT(channel.sent(), 4096u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(SecureAssetStore::CacheRoot()) /
                                       (module.Sha256 + ".enc.part")));
  EXPECT_LT(memory.bytes(), kMemoryBudget);

  SecureAssetStore::Configure(nullptr);
}

// LuaWWW of an https address that redirects to plain http: the redirect is
// refused, the plain server is never asked, and the script sees the reason
// and no body.
TEST_F(HostileWebTest, AnHttpsRequestNeverFollowsARedirectToHttp) {
  engine_test::LoopbackServer<> plain;
  std::atomic<int> plain_hits{0};
  plain.server().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("plain body", "text/plain");
  });
  plain.Start();
  engine_test::LoopbackServer<httplib::SSLServer> secure(server_cert_.cert_file.c_str(),
                                                         server_cert_.key_file.c_str());
  secure.server().Get("/go", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.Url("/secret"));
  });
  secure.server().Get("/safe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/landed");
  });
  secure.server().Get("/landed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure body", "text/plain");
  });
  secure.Start();

  PeakMemoryGrowth memory;
  LuaWWW downgrade(secure.Url("/go", "https"));
  LuaWWW upright(secure.Url("/safe", "https"));
  ASSERT_TRUE(RunUntil([&] { return downgrade.isDone() && upright.isDone(); }));
  EXPECT_EQ(
      downgrade.error(),
      std::optional<std::string>("Redirect refused: a request made over https follows https only"));
  EXPECT_EQ(downgrade.text().value_or(""), "");
  EXPECT_EQ(plain_hits, 0);
  EXPECT_EQ(upright.error(), std::nullopt);
  EXPECT_EQ(upright.text(), std::optional<std::string>("secure body"));
  EXPECT_LT(memory.bytes(), kMemoryBudget);
  downgrade.Dispose();
  upright.Dispose();
  engine_.reset();  // closes kept-alive connections before the servers stop
}

}  // namespace

}  // namespace roomshell
