#include "platform/voice_script_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/audio_source.h"
#include "platform/voice.h"
#include "platform/voice_codec.h"
#include "platform/voice_service_urls.h"
#include "tests/platform/script_harness.h"
#include "tests/platform/voice_fixture.h"

namespace roomshell {

namespace voice_test {
namespace {

// The script API in a real Lua state, with the voice family registered as
// the scene does it.
class VoiceScriptTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    RegisterVoiceScriptApi();
    script_ = std::make_unique<ScriptHarness>();
  }
  void TearDown() override {
    script_.reset();
    VoiceTest::TearDown();
  }

  void Run(const std::string& code) { script_->Run(code); }
  std::string Eval(const std::string& expression) { return script_->Eval(expression); }
  std::string ErrorOf(const std::string& code) { return script_->ErrorOf(code); }
  bool RunUntilLua(const std::string& expression) {
    return RunUntil([&] { return Eval(expression) == "true"; });
  }

  std::unique_ptr<ScriptHarness> script_;
};

TEST_F(VoiceScriptTest, ScriptRecordsSendsFetchesAndPlaysAMessage) {
  Voice::VoiceUpload.reset();
  Voice::VoiceDownload.reset();
  Run("Voice.VoiceUpload = '" + service_->uploadUrl() +
      "'\n"
      "Voice.VoiceDownload = '" +
      service_->downloadPrefix() + "'");
  EXPECT_EQ(Voice::VoiceUpload, service_->uploadUrl());
  EXPECT_EQ(Eval("Voice.VoiceDownload"), service_->downloadPrefix());

  HearTone(440, 0.5);
  Run("names = {}\nVoice.BeginRecord()");
  engine().RunFrames(30);
  EXPECT_EQ(Eval("Voice.EndRecord('d1', 'u1', function(name) names[#names + 1] = name end)"),
            "false");

  Run("Voice.BeginRecord()");
  engine().RunFrames(120);
  EXPECT_EQ(Eval("Voice.EndRecord('d1', 'u1', function(name) names[#names + 1] = name end)"),
            "true");
  ASSERT_TRUE(RunUntilLua("#names == 1"));
  const std::string name = Eval("names[1]");
  EXPECT_TRUE(name.ends_with("d1u1")) << name;
  EXPECT_EQ(Stored(), std::vector<std::string>{name});

  // The own recording comes at once and plays on the voice source.
  Run("Voice.DownLoad(names[1], function(clip) got = clip; "
      "GameApplication.Instance:PlayVoice(clip) end)");
  EXPECT_EQ(Eval("got.name"), name);
  EXPECT_EQ(Eval("got.samples"), "16000");
  ASSERT_EQ(app_->voiceSource->oneShots().size(), 1u);
  EXPECT_EQ(app_->voiceSource->oneShots()[0].clip->name(), name);

  // Without the caches it comes from the service.
  Run("Voice.CrealRecord()\ngot = nil\n"
      "Voice.DownLoad(names[1], function(clip) got = clip end)");
  EXPECT_EQ(Eval("got"), "nil");
  ASSERT_TRUE(RunUntilLua("got ~= nil"));
  EXPECT_EQ(Eval("got.name"), name);
  EXPECT_EQ(Eval("got.frequency"), "8000");
  EXPECT_EQ(Eval("got.channels"), "1");
  EXPECT_EQ(Eval("got.samples"), "16000");

  Run("Voice.VoiceUpload = nil");
  EXPECT_FALSE(Voice::VoiceUpload.has_value());
  EXPECT_EQ(Eval("Voice.VoiceUpload"), "nil");

  // What the start-up publishes from the release is what the script sees.
  VoiceServiceUrls::VoiceUpload = "https://voice.example/up";
  VoiceServiceUrls::VoiceDownload.reset();
  EXPECT_EQ(Eval("Voice.VoiceUpload"), "https://voice.example/up");
  EXPECT_EQ(Eval("Voice.VoiceDownload"), "nil");
}

TEST_F(VoiceScriptTest, CallbacksAreReleasedOnceTheirTransferIsOver) {
  HearTone(440, 0.5);
  // The script keeps its functions only weakly: once the shell releases
  // them, a collection takes them away.
  Run("held = setmetatable({}, {__mode = 'k'})\n"
      "function Hold(f) held[f] = true; return f end\n"
      "function Held() collectgarbage(); collectgarbage(); local n = 0; "
      "for _ in pairs(held) do n = n + 1 end; return n end\n"
      "Voice.BeginRecord()");
  engine().RunFrames(60);
  Run("Voice.EndRecord('1', 'u', Hold(function(name) sent = name end))\n"
      "Voice.DownLoad('nobody-sent-this', Hold(function(clip) failed = clip end))");
  EXPECT_EQ(Eval("Held()"), "2");
  ASSERT_TRUE(RunUntilLua("sent ~= nil"));
  ASSERT_TRUE(RunUntilLogged("[Voice] download of nobody-sent-this failed"));
  EXPECT_EQ(Eval("failed"), "nil");
  EXPECT_EQ(Eval("Held()"), "0");

  // The answer from memory releases its function too.
  Run("Voice.DownLoad(sent, Hold(function(clip) own = clip end))");
  EXPECT_EQ(Eval("own.name"), Eval("sent"));
  EXPECT_EQ(Eval("Held()"), "0");

  // A callback that raises is logged and released; the shell goes on.
  Run("Voice.DownLoad(sent, Hold(function(clip) error('script fault in callback') end))");
  EXPECT_TRUE(Logged("script fault in callback"));
  EXPECT_EQ(Eval("Held()"), "0");

  // A nil callback is allowed: the message is sent all the same.
  Run("Voice.BeginRecord()");
  engine().RunFrames(60);
  EXPECT_EQ(Eval("Voice.EndRecord('2', 'u', nil)"), "true");
  ASSERT_TRUE(RunUntil([&] { return Stored().size() == 2; }));
}

TEST_F(VoiceScriptTest, TransfersOutlivingTheLuaStateCallNothing) {
  HearTone(440, 0.5);
  Run("Voice.BeginRecord()");
  engine().RunFrames(60);
  Run("Voice.EndRecord('1', 'u', function(name) sent = name end)\n"
      "Voice.DownLoad('elsewhere', function(clip) got = clip end)");
  Store("elsewhere", voice_codec::RawDeflate(common::Bytes(100, 1)));
  script_.reset();  // as when the game restarts with transfers under way
  ASSERT_TRUE(RunUntil([&] { return Stored().size() == 2; }));
  // A later fetch of the same message, asked after the script's, arrives.
  Fetch later = DownLoad("elsewhere");
  ASSERT_TRUE(RunUntil([&] { return later.count() == 1; }));
  engine().RunFrames(30);
  // The own recording is still there for the next Lua program.
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(VoiceScriptTest, RestartingTheGameDropsTheRecordingAndTheCaches) {
  HearTone(440, 0.5);
  ASSERT_TRUE(Record(60, "1", "me"));
  ASSERT_TRUE(RunUntil([&] { return names_.size() == 1; }));
  ASSERT_TRUE(DownLoad(names_[0]).at_once);
  Voice::BeginRecord();
  engine().RunFrames(120);

  Run("GameApplication.Instance:RestartGame()");
  EXPECT_FALSE(Voice::EndRecord("1", "me", [](std::string) {}));
  Fetch after = DownLoad(names_[0]);
  EXPECT_FALSE(after.at_once);
  ASSERT_TRUE(RunUntil([&] { return after.count() == 1; }));
}

TEST_F(VoiceScriptTest, WrongArgumentsNameTheMember) {
  struct Case {
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"Voice.EndRecord(1)", "invalid arguments to Voice.EndRecord"},
      {"Voice.EndRecord('d', 'u', 'not a function')", "invalid arguments to Voice.EndRecord"},
      {"Voice.DownLoad()", "invalid arguments to Voice.DownLoad"},
      {"Voice.VoiceUpload = 12", "property Voice.VoiceUpload"},
      {"Voice.SendEverything()", "SendEverything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_NE(ErrorOf(c.code).find(c.error), std::string::npos) << ErrorOf(c.code);
  }
  EXPECT_FALSE(Voice::VoiceUpload.value_or("").empty());  // unchanged by the refused write
}

}  // namespace
}  // namespace voice_test

}  // namespace roomshell
