// Every script member that takes a file name, called from a real Lua VM with
// hostile names: each is refused with an error naming the call, and nothing
// appears anywhere in the scratch folder that holds the data folder (the
// working folder is moved there too, so a name taken relative to it would
// show), nor is anything written in the data folder or sent to the network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pictures_fixture.h"
#include "platform/data_file_path.h"
#include "platform/pictures_script_api.h"
#include "platform/voice.h"
#include "platform/voice_script_api.h"
#include "script_harness.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;

// Every entry under `root`, by path relative to it.
std::set<std::string> Listing(const fs::path& root) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    names.insert(fs::relative(it->path(), root).string());
  }
  return names;
}

std::set<std::string> Outside(const std::set<std::string>& all) {
  std::set<std::string> outside;
  for (const std::string& name : all) {
    if (name != "data" && !name.starts_with("data/")) outside.insert(name);
  }
  return outside;
}

class ScriptFileNamesTest : public PicturesTest {
 protected:
  void SetUp() override {
    PicturesTest::SetUp();
    RegisterPicturesScriptApi();
    RegisterVoiceScriptApi();
    fs::create_directories(dir_.path() / "cwd");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path() / "cwd");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    lua_.reset();
    Voice::VoiceDownload.reset();
    PicturesTest::TearDown();
  }

  fs::path old_cwd_;
  std::unique_ptr<ScriptHarness> lua_;
};

TEST_F(ScriptFileNamesTest, HostileNamesAreRefusedAndNothingLandsOutsideTheDataFolder) {
  Build();
  PictureServer server("/any");
  server.Set({200, PngOf(*TwoColours(8, 8))});
  Voice::VoiceDownload = server.Url() + "?name=";
  lua_ = std::make_unique<ScriptHarness>();
  lua_->state().SetGlobal("url", server.Url());
  lua_->Run("qr = QRCodePicture.GenerateQRcode('x', 32, 32)");

  struct Api {
    const char* call;  // what the error must name
    const char* code;  // uses the global `name`
    // A user id is one part of a file name ("qrcode" + uid + ".jpg"), so
    // ".." and "" make ordinary names inside the data folder.
    bool part_of_a_name = false;
  };
  const Api apis[] = {
      {"QRCodePicture.CombanitePicture", "QRCodePicture.CombanitePicture(qr, qr, 0, 0, name)"},
      {"Game.Utils.SaveScaledPicture", "Game.Utils.SaveScaledPicture(name, qr, 8, 8)"},
      {"Game.Utils.DownloadFile", "Game.Utils.DownloadFile(url, name, function() end)"},
      {"Game.Utils.SaveLocalFile", "Game.Utils.SaveLocalFile(name, 'text')"},
      {"Game.Utils.LoadLocalFile", "Game.Utils.LoadLocalFile(name)"},
      {"QRCodePicture.Take", "QRCodePicture.Take(url, 'nick', name, function() end, false)", true},
      {"Voice.DownLoad", "Voice.DownLoad(name, function() end)"},
  };
  const std::string names[] = {
      (dir_.path() / "absolute.jpg").string(),
      "../up.jpg",
      "pictures/../../up.jpg",
      "..",
      std::string("ok.jpg\0../../nul.jpg", 21),
      "..\\back.jpg",
      "sub\\back.jpg",
      std::string(kMaxNameBytes + 1, 'n'),
      std::string(kMaxSegmentBytes + 1, 's') + ".jpg",
      "",
  };
  const fs::path scratch = dir_.path();
  const std::set<std::string> outside_at_start = Outside(Listing(scratch));
  for (const Api& api : apis) {
    for (const std::string& name : names) {
      if (api.part_of_a_name && (name.empty() || name == "..")) continue;
      SCOPED_TRACE(std::string(api.code) + " with \"" + name.substr(0, 60) + "\"");
      const std::set<std::string> before = Listing(scratch);
      lua_->state().SetGlobal("name", name);
      const std::string error = lua_->ErrorOf(api.code);
      EXPECT_NE(error.find(api.call), std::string::npos) << error;
      EXPECT_NE(error.find("refused"), std::string::npos) << error;
      engine_->RunFrames(3);
      EXPECT_EQ(Listing(scratch), before);
    }
  }
  EXPECT_TRUE(server.targets().empty());

  // The shell's own files in the data folder are no script's to write.
  for (const char* own : {"SecurePack/v1/Android/release.signed", "./SecurePack/x",
                          "preferences.txt", "apk-update.apk", "apk-update.apk.part"}) {
    SCOPED_TRACE(own);
    const std::set<std::string> before = Listing(scratch);
    lua_->state().SetGlobal("name", std::string(own));
    for (const char* code : {"QRCodePicture.CombanitePicture(qr, qr, 0, 0, name)",
                             "Game.Utils.SaveScaledPicture(name, qr, 8, 8)",
                             "Game.Utils.DownloadFile(url, name, function() end)"}) {
      EXPECT_NE(lua_->ErrorOf(code).find("the shell keeps that file for itself"), std::string::npos)
          << code;
    }
    EXPECT_EQ(Listing(scratch), before);
  }

  // The image cache hashes its keys: any URL is a file inside D/imgcache.
  for (const std::string& name : names) {
    if (name.empty()) continue;  // an empty key is no key: nothing is stored
    lua_->state().SetGlobal("name", name);
    lua_->Run("ImageCache.Save(name, qr)");
    EXPECT_EQ(lua_->Eval("ImageCache.TryLoad(name).width"), "32");
  }
  EXPECT_EQ(Outside(Listing(scratch)), outside_at_start);

  // Names that stay inside work, subfolders included, and nothing else moves.
  lua_->Run(
      "QRCodePicture.CombanitePicture(qr, qr, 0, 0, 'share/poster.jpg')\n"
      "Game.Utils.SaveScaledPicture('./small.jpg', qr, 8, 8)\n"
      "got = false\nGame.Utils.DownloadFile(url, 'files/poster.png', function() got = true end)");
  ASSERT_TRUE(RunUntil([&] { return lua_->Eval("got") == "true"; }));
  EXPECT_TRUE(fs::exists(D() / "share/poster.jpg"));
  EXPECT_TRUE(fs::exists(D() / "poster_thumb.jpg"));
  EXPECT_TRUE(fs::exists(D() / "small.jpg"));
  EXPECT_EQ(common::ReadFile(D() / "files/poster.png"), PngOf(*TwoColours(8, 8)));
  EXPECT_EQ(Outside(Listing(scratch)), outside_at_start);
}

TEST_F(ScriptFileNamesTest, AVoiceRecordingWhoseNameWouldBeRefusedGoesOn) {
  Build();
  lua_ = std::make_unique<ScriptHarness>();
  for (const std::string& desk :
       {std::string("desk\\1"), std::string("d\0x", 3), std::string(2000, 'd')}) {
    lua_->state().SetGlobal("desk", desk);
    const std::string error = lua_->ErrorOf("Voice.EndRecord(desk, 'u1', function() end)");
    EXPECT_NE(error.find("Voice.EndRecord: file name"), std::string::npos) << error;
  }
}

}  // namespace

}  // namespace roomshell
