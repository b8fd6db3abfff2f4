// Hotupdate driven from a real Lua program: extension modules of the
// release prepared on request, with progress, failure messages through the
// tip callback or TextTip, and retries.
#include <gtest/gtest.h>

#include <string>

#include "resources/secure_asset_store.h"
#include "tests/app/lua_host_fixture.h"

namespace roomshell {

namespace app_test {
namespace {

constexpr const char* kHotupdateProgram = R"(
tips = {}
progress_seen = {}
function Main() end
function Watch(h)
  watched = h
end
function Update()
  if watched then
    local p = watched.Progress
    if progress_seen[#progress_seen] ~= p then progress_seen[#progress_seen + 1] = p end
  end
end
function Rising()
  for i = 2, #progress_seen do
    if progress_seen[i] < progress_seen[i - 1] then return false end
  end
  return true
end
)";

class HotupdateTest : public LuaHostTest {
 protected:
  void SetUp() override {
    LuaHostTest::SetUp();
    if (IsSkipped()) return;
    // The extension module is big enough to arrive over several frames.
    std::string filler(256 * 1024, ' ');
    Publish(
        {BaseScript(kHotupdateProgram),
         {"extend/club", {{"lua/club/rules.lua", "return {seats = 6}\n--" + filler}}, "2.3.4"}});
    StartGame();
  }
};

TEST_F(HotupdateTest, AnExtensionModuleLoadsWithProgressAndItsLuaBecomesRequirable) {
  EXPECT_NE(ErrorOf("require('club.rules')").find("Lua module absent from authenticated release"),
            std::string::npos);
  EXPECT_EQ(Eval("Hotupdate.GetLocalVersion('extend/club')"), "nil");
  Run("h = Hotupdate.New('extend/club', '1.0.0', '2.3.4')\n"
      "first = {h.TextTip, h.Progress, h.Done, h.HideDetail}\n"
      "h.AssetName = 'club'\n"
      "Watch(h)\n"
      "h:LoadAsset()\n");
  EXPECT_EQ(Eval("first[1]"), "正在检查资源。。。");
  EXPECT_EQ(Eval("first[2]"), "0");
  EXPECT_EQ(Eval("first[3]"), "false");
  EXPECT_EQ(Eval("first[4]"), "false");
  ASSERT_TRUE(RunUntilLua("h.Done")) << LogText();
  EXPECT_EQ(Eval("h.Progress"), "1");
  EXPECT_EQ(Eval("Rising()"), "true");
  EXPECT_EQ(Eval("h.AssetName"), "club");
  EXPECT_EQ(Eval("require('club.rules').seats"), "6");
  EXPECT_EQ(Eval("Hotupdate.GetLocalVersion('extend/club/'):ToString()"), "2.3.4");
}

TEST_F(HotupdateTest, AModuleAlreadyLoadedIsDoneAtOnce) {
  Run("v = Version.New('1.0.0')\n"
      "h = Hotupdate.New('base/base_script', v, v)\n"
      "h:LoadAsset()\n"
      "done_at_once = h.Done\n");
  EXPECT_EQ(Eval("done_at_once"), "true");
  EXPECT_EQ(Eval("h.Progress"), "1");
}

TEST_F(HotupdateTest, APathOutsideTheReleaseFailsThroughTheTipCallbackOrTextTip) {
  const std::string not_in_release = SecureAssetStore::kNotInRelease;
  // Without a tip callback: TextTip holds the message and the task ends.
  Run("quiet = Hotupdate.New('extend/nowhere', '1.0.0', '1.0.0')\nquiet:LoadAsset()");
  ASSERT_TRUE(RunUntilLua("quiet.TextTip ~= '正在检查资源。。。'"));
  EXPECT_EQ(Eval("quiet.TextTip"), not_in_release);
  EXPECT_EQ(Eval("quiet.Done"), "false");

  // With one: the message and a callable retry action arrive there, and
  // TextTip keeps its text.
  Run("told = Hotupdate.New('extend/nowhere', '1.0.0', '1.0.0')\n"
      "told:SetTipCallback(function(text, retry) tips[#tips + 1] = text; later_retry = retry end)\n"
      "told:LoadAsset()");
  ASSERT_TRUE(RunUntilLua("#tips == 1"));
  EXPECT_EQ(Eval("tips[1]"), not_in_release);
  EXPECT_EQ(Eval("told.TextTip"), "正在检查资源。。。");
  EXPECT_EQ(Eval("type(later_retry)"), "function");
  // The task waits for the retry frame by frame; calling it later starts
  // over.
  Frames(30);
  EXPECT_EQ(Eval("#tips"), "1");
  Run("later_retry()");
  ASSERT_TRUE(RunUntilLua("#tips == 2"));
  EXPECT_EQ(Eval("tips[2]"), not_in_release);
}

TEST_F(HotupdateTest, ARetryCalledInsideTheTipCallbackStartsOverInTheSameStep) {
  Run("frames = {}\n"
      "h = Hotupdate.New('extend/nowhere', '1.0.0', '1.0.0')\n"
      "h:SetTipCallback(function(text, retry)\n"
      "  frames[#frames + 1] = engine.Time.frameCount\n"
      "  if #frames == 1 then retry() end\n"
      "end)\n"
      "h:LoadAsset()");
  ASSERT_TRUE(RunUntilLua("#frames == 2"));
  EXPECT_EQ(Eval("frames[1] == frames[2]"), "true");
  Frames(30);
  EXPECT_EQ(Eval("#frames"), "2");
}

TEST_F(HotupdateTest, TwoLoadersForOneModuleBothEndReady) {
  Run("a = Hotupdate.New('extend/club', '1.0.0', '2.3.4')\n"
      "b = Hotupdate.New('extend/club', Version.New('1.0.0'), Version.New('2.3.4'))\n"
      "a:LoadAsset()\n"
      "b:LoadAsset()\n");
  ASSERT_TRUE(RunUntilLua("a.Done and b.Done")) << LogText();
  EXPECT_EQ(Eval("a.Progress .. ',' .. b.Progress"), "1,1");
  EXPECT_EQ(Eval("require('club.rules').seats"), "6");
}

}  // namespace
}  // namespace app_test

}  // namespace roomshell
