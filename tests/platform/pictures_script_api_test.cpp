// The picture services and Game.Utils as a Lua program calls them: a real
// Lua state with the script API bound as the scene registers it, the shell's
// scene on the manual clock, and real files and loopback servers.
#include "platform/pictures_script_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/asset_bundle_assets.h"
#include "engine/location.h"
#include "pictures_fixture.h"
#include "script_harness.h"
#include "ui/button.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;

// Adds a Lua state to the picture fixture. Tests call Build() themselves, so SetUp leaves the
// scene objects unmade.
class PicturesScriptTest : public PicturesTest {
 protected:
  void SetUp() override {
    PicturesTest::SetUp();
    // Registration comes before the harness makes its Lua state; no later step here binds the API
    // to lua_.
    RegisterPicturesScriptApi();
    lua_ = std::make_unique<ScriptHarness>();
  }
  void TearDown() override {
    // The Lua state goes first, because its globals can still hold textures, callbacks and
    // buttons, and the base teardown then resets process-wide state.
    lua_.reset();
    PicturesTest::TearDown();
  }

  void Run(const std::string& code) { lua_->Run(code); }
  std::string Eval(const std::string& expression) { return lua_->Eval(expression); }
  std::string ErrorOf(const std::string& code) { return lua_->ErrorOf(code); }
  // Eval gives text, so the expression must yield the boolean true: a merely truthy value such as
  // 1 reads as "1" and keeps stepping until the frame budget is spent.
  bool RunUntilLua(const std::string& expression) {
    return RunUntil([&] { return Eval(expression) == "true"; });
  }
  template <class T>
  void SetGlobal(const std::string& name, const T& value) {
    lua_->state().SetGlobal(name, value);
  }

  std::unique_ptr<ScriptHarness> lua_;
};

TEST_F(PicturesScriptTest, ScreenshotsQrCodesAndTheCache) {
  Build();
  engine::Screen::Configure(320, 180, engine::ScreenOrientation::LandscapeLeft);
  Run("shots = 0\nTakeScreenShot.Take(function() shots = shots + 1 end)");
  ASSERT_TRUE(RunUntilLua("shots == 1"));
  // The thumbnail's longer side is 240: 320 x 180 scaled by 0.75 gives 240 x 135.
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(D() / "screenshot_thumb.jpg"), (std::pair{240, 135}));
  // A nil callback is accepted; the frames let the capture run, and the earlier callback must not
  // fire again.
  Run("TakeScreenShot.Take(nil)");
  engine_->RunFrames(3);
  EXPECT_EQ(Eval("shots"), "1");

  Run("qr = QRCodePicture.GenerateQRcode('room 778812', 120, 120)");
  EXPECT_EQ(Eval("qr.width .. 'x' .. qr.height"), "120x120");
  Run("base = QRCodePicture.GenerateQRcode('base picture', 300, 200)\n"
      "QRCodePicture.CombanitePicture(base, qr, 10, 20, 'poster.jpg')");
  // The poster keeps the base picture's size, and its thumbnail, named from the same stem, is
  // scaled by 0.8 to 240 x 160.
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(D() / "poster.jpg"), (std::pair{300, 200}));
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(D() / "poster_thumb.jpg"), (std::pair{240, 160}));

  // An asset texture (what LuaWWW and the resource manager give) is taken too.
  auto asset = std::make_shared<engine::TextureAsset>(
      "avatar", engine::ImagePixels::Decode(TwoColours(40, 20)->EncodeToPNG()));
  SetGlobal("avatar", asset);
  // The nil key and the nil picture must pass without an error and store nothing, as the lookups
  // below show.
  Run("ImageCache.Save('https://cdn.example/a.png', avatar)\n"
      "ImageCache.Save('https://cdn.example/q.png', qr)\n"
      "ImageCache.Save(nil, qr)\n"
      "ImageCache.Save('https://cdn.example/none.png', nil)");
  EXPECT_EQ(Eval("ImageCache.TryLoad('https://cdn.example/a.png').width"), "40");
  EXPECT_EQ(Eval("ImageCache.TryLoad('https://cdn.example/q.png').height"), "120");
  EXPECT_EQ(Eval("ImageCache.TryLoad('https://cdn.example/none.png')"), "nil");
  EXPECT_EQ(Eval("ImageCache.TryLoad(nil)"), "nil");
  // The 120 x 120 code is larger than this 40 x 20 base, yet the result keeps the base's size.
  Run("QRCodePicture.CombanitePicture(avatar, qr, 0, 0, 'mixed.jpg')");
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(D() / "mixed.jpg"), (std::pair{40, 20}));

  EXPECT_NE(ErrorOf("QRCodePicture.GenerateQRcode('', 10, 10)"), "");
  EXPECT_NE(ErrorOf("QRCodePicture.GenerateQRcode('x', 'wide', 10)")
                .find("invalid arguments to QRCodePicture.GenerateQRcode"),
            std::string::npos);
}

TEST_F(PicturesScriptTest, SharePicturesAndPicks) {
  Build();
  PictureServer server;
  server.Set({200, PngOf(*TwoColours(600, 900))});
  SetGlobal("url", server.Url());
  Run("results = {}\n"
      "QRCodePicture.Take(url, 'ab', '77', function(r) results[#results + 1] = r end, false)");
  ASSERT_TRUE(RunUntilLua("#results == 1"));
  EXPECT_EQ(Eval("results[1]"), "1");
  // The nick travels as Base64: the two bytes of "ab" become "YWI=", with the padding sign
  // unescaped in the raw target.
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/share?nick=YWI=&uid=77"});
  // Here the height is the longer side: 600 x 900 shrinks to 160 x 240.
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(D() / "qrcode77_thumb.jpg"), (std::pair{160, 240}));
  // With the last argument true, one frame is enough for the answer and the server's count stays
  // at 1, so no second request is made.
  Run("QRCodePicture.Take(url, 'ab', '77', function(r) results[#results + 1] = r end, true)");
  engine_->Step();
  EXPECT_EQ(Eval("results[2]"), "1");
  EXPECT_EQ(server.targets().size(), 1u);

  // The simulated activity picks nothing by default: the answer is "".
  Run("picked = nil\nAvatarPicker.Pick(function(b) picked = b end)");
  // picked starts as nil, so an empty answer can be told from no answer yet.
  ASSERT_TRUE(RunUntilLua("picked ~= nil"));
  EXPECT_EQ(Eval("picked == ''"), "true");
}

TEST_F(PicturesScriptTest, GameUtilsFromLua) {
  Build();
  // POSIX zone strings count hours west of Greenwich, so "UTC-8" is eight hours ahead and time 0
  // reads 08:00. tzset makes the C library take up the change.
  setenv("TZ", "UTC-8", 1);
  tzset();
  EXPECT_EQ(Eval("Game.Utils.GetTime(0)"), "1970-01-01 08:00:00");
  // The zone belongs to the whole process, so it is removed before anything else reads local time.
  unsetenv("TZ");
  tzset();

  Run("Game.Utils.SaveLocalFile('42', '{\"seat\":3}')");
  EXPECT_EQ(Eval("Game.Utils.LoadLocalFile('42')"), "{\"seat\":3}");
  // A numeric id names the same file as its string form: 42 clears what '42' saved.
  Run("Game.Utils.ClearLocalFile(42)");
  EXPECT_EQ(Eval("Game.Utils.LoadLocalFile('42')"), "nil");
  EXPECT_NE(ErrorOf("Game.Utils.SaveLocalFile('../escape', 'x')").find("refused"),
            std::string::npos);
  // Relative keys are files of D/UserData, so '../escape' would have landed here.
  EXPECT_FALSE(fs::exists(D() / "escape"));

  engine::LocationService::Reset();
  Run("fix = nil\nGame.Utils.LocalAddress(function(ok, lat, lon) fix = {ok, lat, lon} end)");
  // With the location service reset, the callback has already run when Run returns: no frame is
  // stepped in between.
  EXPECT_EQ(Eval("fix[1] == false and fix[2] == 0 and fix[3] == 0"), "true");
  EXPECT_EQ(Eval("Game.Utils.IsGPSEnable()"), "false");
  Run("Game.Utils.LocalAddress(nil)");

  // The first size is the height and the second the width: 30, 20 gives a picture 20 wide and 30
  // high.
  Run("small = Game.Utils.SaveScaledPicture('small.jpg', QRCodePicture.GenerateQRcode('s', 64, "
      "64), 30, 20)");
  EXPECT_EQ(Eval("small.width .. 'x' .. small.height"), "20x30");
  EXPECT_EQ(engine_test::JpegSizeByDjpeg(D() / "small.jpg"), (std::pair{20, 30}));
  // Sizes past the decoder's pixel bound are refused before anything is
  // made or written.
  for (const char* call : {"Game.Utils.SaveScaledPicture('huge.jpg', small, 16384, 16384)",
                           "QRCodePicture.GenerateQRcode('s', 16384, 16384)"}) {
    // 16384 x 16384 is 268435456 pixels, four times the bound.
    EXPECT_NE(ErrorOf(call).find("is larger than 67108864 pixels"), std::string::npos) << call;
  }
  EXPECT_FALSE(std::filesystem::exists(D() / "huge.jpg"));

  PictureServer server("/rules.txt");
  server.Set({200, "rules", "text/plain"});
  SetGlobal("url", server.Url());
  SetGlobal("path", std::string("rules.txt"));
  Run("downloaded = 0\nGame.Utils.DownloadFile(url, path, function() downloaded = downloaded + 1 "
      "end)");
  ASSERT_TRUE(RunUntilLua("downloaded == 1"));
  EXPECT_EQ(common::ReadFile(D() / "rules.txt"), "rules");

  auto prefab = std::make_shared<engine::Prefab>("Card", common::Json::Parse(R"({"name":"Card"})"));
  SetGlobal("card", prefab);
  EXPECT_EQ(Eval("Game.Utils.CopyPrefab(card).name"), "Card(Clone)");

  // A click handler gets the event's context beside its sender.
  auto button = std::make_shared<ui::Button>();
  SetGlobal("button", button);
  Run("clicks = {}\n"
      "button:SetClick(function(sender, context) clicks[#clicks + 1] = "
      "Game.Utils.IsDoubleClick(context) end)");
  // The flag passed to FireClick marks a double click, which the handler reads back through its
  // context.
  button->FireClick(false);
  button->FireClick(true);
  EXPECT_EQ(Eval("#clicks == 2 and clicks[1] == false and clicks[2] == true"), "true");
  EXPECT_EQ(Eval("type(Game.Utils.IsDoubleClick)"), "function");

  EXPECT_NE(ErrorOf("Game.Utils.GetTime('noon')").find("invalid arguments to Game.Utils.GetTime"),
            std::string::npos);
}

}  // namespace

}  // namespace roomshell
