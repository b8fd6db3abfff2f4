// Every script member that takes a file name, called from a real Lua VM with
// hostile names: each is refused with an error naming the call (a warning
// for the downloads, which never raise), and nothing appears anywhere in the
// scratch folder that holds the data folder (the working folder is moved
// there too, so a name taken relative to it would show), nor is anything
// written in the data folder or sent to the network. Names a script builds
// from engine.Application.persistentDataPath work, and symbolic links are
// followed before a name is judged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pictures_fixture.h"
#include "platform/data_file_path.h"
#include "platform/image_cache.h"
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

  // A script with the globals the cases use: `url`, `D` (the data path) and
  // `qr` (a 32 x 32 picture).
  void StartScript(const std::string& url) {
    lua_ = std::make_unique<ScriptHarness>();
    lua_->state().SetGlobal("url", url);
    lua_->Run(
        "D = engine.Application.persistentDataPath\n"
        "qr = QRCodePicture.GenerateQRcode('x', 32, 32)");
  }

  // What refused the name: the error the call raised, or for a call that
  // never raises, the warning it logged (and then the call raised nothing).
  std::string Refusal(const std::string& code, bool quiet) {
    const size_t logged = problems_.size();
    const std::string error = lua_->ErrorOf(code);
    if (!quiet) return error;
    EXPECT_EQ(error, "") << code;
    return problems_.size() > logged ? problems_.back() : std::string();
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
    // A download never raises: a refused name is logged as a failure.
    bool quiet = false;
  };
  const Api apis[] = {
      {"QRCodePicture.CombanitePicture", "QRCodePicture.CombanitePicture(qr, qr, 0, 0, name)"},
      {"Game.Utils.SaveScaledPicture", "Game.Utils.SaveScaledPicture(name, qr, 8, 8)"},
      {"Game.Utils.DownloadFile", "Game.Utils.DownloadFile(url, name, function() end)", false,
       true},
      {"Game.Utils.SaveLocalFile", "Game.Utils.SaveLocalFile(name, 'text')"},
      {"Game.Utils.LoadLocalFile", "Game.Utils.LoadLocalFile(name)"},
      {"QRCodePicture.Take", "QRCodePicture.Take(url, 'nick', name, function() end, false)", true},
      {"Voice.DownLoad", "Voice.DownLoad(name, function() end)", false, true},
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
      const std::string error = Refusal(api.code, api.quiet);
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
      const bool quiet = std::string_view(code).starts_with("Game.Utils.DownloadFile");
      EXPECT_NE(Refusal(code, quiet).find("the shell keeps that file for itself"),
                std::string::npos)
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

// Scripts build names from the data path ("D/x.jpg"): every file member
// takes an absolute name inside D, and any name whose normal form stays in
// its folder, and writes the file that name means.
TEST_F(ScriptFileNamesTest, NamesBuiltFromTheDataPathWork) {
  Build();
  PictureServer server("/any");
  server.Set({200, "downloaded"});
  StartScript(server.Url());
  struct Case {
    const char* name;      // a Lua expression
    const char* in_d;      // the file it names, under D
    const char* userdata;  // the file it names for the local text files
  };
  const Case cases[] = {
      {"D .. '/a.jpg'", "a.jpg", "a.jpg"},
      {"D .. '//pics///b.jpg'", "pics/b.jpg", "pics/b.jpg"},
      {"D .. '/./c.jpg'", "c.jpg", "c.jpg"},
      {"D .. '/pics/../d.jpg'", "d.jpg", "d.jpg"},
      {"D .. '/UserData/e.jpg'", "UserData/e.jpg", "UserData/e.jpg"},
      {"'sub/../f.jpg'", "f.jpg", "UserData/f.jpg"},
      {"'sub//./g.jpg'", "sub/g.jpg", "UserData/sub/g.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lua_->Run(std::string("name = ") + c.name);
    const fs::path file = D() / c.in_d;
    lua_->Run("Game.Utils.SaveScaledPicture(name, qr, 8, 8)");
    EXPECT_EQ(engine_test::JpegSizeByDjpeg(file), (std::pair{8, 8}));
    lua_->Run("QRCodePicture.CombanitePicture(qr, qr, 0, 0, name)");
    EXPECT_EQ(engine_test::JpegSizeByDjpeg(file), (std::pair{32, 32}));
    EXPECT_TRUE(fs::exists(D() / (file.stem().string() + "_thumb.jpg")));
    lua_->Run("got = false\nGame.Utils.DownloadFile(url, name, function() got = true end)");
    ASSERT_TRUE(RunUntil([&] { return lua_->Eval("got") == "true"; }));
    EXPECT_EQ(common::ReadFile(file), "downloaded");
    lua_->Run("Game.Utils.SaveLocalFile(name, 'text of ' .. name)");
    EXPECT_EQ(common::ReadFile(D() / c.userdata), lua_->Eval("'text of ' .. name"));
    EXPECT_EQ(lua_->Eval("Game.Utils.LoadLocalFile(name)"), lua_->Eval("'text of ' .. name"));
  }

  // Absolute names still may not leave D or reach the shell's own files.
  const std::set<std::string> before = Listing(dir_.path());
  for (const char* name :
       {"D .. '/../up.jpg'", "D .. 'x/y.jpg'", "D .. '/pics/../../up.jpg'",
        "D .. '/SecurePack/v1/Android/release.signed'", "D .. '/crash/report.txt'",
        "'crash/report.txt'", "D .. '/UserData/../preferences.txt'"}) {
    SCOPED_TRACE(name);
    lua_->Run(std::string("name = ") + name);
    EXPECT_NE(Refusal("Game.Utils.SaveScaledPicture(name, qr, 8, 8)", false).find("refused"),
              std::string::npos);
    EXPECT_NE(Refusal("Game.Utils.DownloadFile(url, name, function() end)", true).find("refused"),
              std::string::npos);
    // A relative key is a file of D/UserData, where "crash/" is the game's.
    if (std::string_view(name).starts_with("D ..")) {
      EXPECT_NE(Refusal("Game.Utils.SaveLocalFile(name, 'x')", false).find("refused"),
                std::string::npos);
    }
  }
  engine_->RunFrames(3);
  EXPECT_EQ(Listing(dir_.path()), before);
  EXPECT_EQ(server.targets().size(), std::size(cases));
}

// Every link is followed before a name is judged: a link planted in D that
// leads out gives no way to write or read outside, one that leads to the
// shell's own files none to reach them, and one that stays inside works.
TEST_F(ScriptFileNamesTest, LinksAreFollowedBeforeANameIsJudged) {
  Build();
  PictureServer server("/any");
  server.Set({200, "downloaded"});
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "secret.txt", "secret");
  fs::create_directories(D() / "UserData");
  fs::create_directories(D() / "pics");
  fs::create_directories(D() / "SecurePack");
  fs::create_directory_symlink(outside, D() / "out");
  fs::create_directory_symlink(outside, D() / "UserData" / "up");
  fs::create_symlink(outside / "secret.txt", D() / "secret.txt");
  fs::create_symlink(outside / "secret.txt", D() / "UserData" / "secret");
  fs::create_symlink(outside / "new.jpg", D() / "dangling.jpg");
  fs::create_directory_symlink(D() / "SecurePack", D() / "pack");
  fs::create_directory_symlink(D() / "pics", D() / "in");
  fs::create_symlink("loop", D() / "loop");
  StartScript(server.Url());

  struct Case {
    const char* code;  // uses the global `name`
    const char* name;  // a Lua expression
    const char* why;   // what the refusal says
    bool quiet = false;
  };
  const char* kLeaves = "it leaves the data folder";
  const char* kOwn = "the shell keeps that file for itself";
  const Case cases[] = {
      {"Game.Utils.SaveScaledPicture(name, qr, 8, 8)", "'out/x.jpg'", kLeaves},
      {"Game.Utils.SaveScaledPicture(name, qr, 8, 8)", "D .. '/out/x.jpg'", kLeaves},
      {"Game.Utils.SaveScaledPicture(name, qr, 8, 8)", "'secret.txt'", kLeaves},
      {"Game.Utils.SaveScaledPicture(name, qr, 8, 8)", "'pack/x.jpg'", kOwn},
      {"Game.Utils.SaveScaledPicture(name, qr, 8, 8)", "'loop/x.jpg'", "cannot be resolved"},
      {"QRCodePicture.CombanitePicture(qr, qr, 0, 0, name)", "'out/x.jpg'", kLeaves},
      {"QRCodePicture.CombanitePicture(qr, qr, 0, 0, name)", "D .. '/pack/x.jpg'", kOwn},
      {"Game.Utils.DownloadFile(url, name, function() end)", "'out/x.jpg'", kLeaves, true},
      {"Game.Utils.DownloadFile(url, name, function() end)", "'secret.txt'", kLeaves, true},
      {"Game.Utils.DownloadFile(url, name, function() end)", "'pack/x'", kOwn, true},
      {"Game.Utils.SaveLocalFile(name, 'x')", "'up/x.txt'", kLeaves},
      {"Game.Utils.SaveLocalFile(name, 'x')", "'secret'", kLeaves},
      {"Game.Utils.SaveLocalFile(name, 'x')", "D .. '/out/x.txt'", kLeaves},
      {"Game.Utils.LoadLocalFile(name)", "'up/secret.txt'", kLeaves},
      {"Game.Utils.LoadLocalFile(name)", "'secret'", kLeaves},
      {"Game.Utils.LoadLocalFile(name)", "D .. '/secret.txt'", kLeaves},
      {"Game.Utils.LoadLocalFile(name)", "D .. '/in/../out/secret.txt'", kLeaves},
  };
  const std::set<std::string> outside_before = Listing(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " with " + c.name);
    lua_->Run(std::string("name = ") + c.name);
    const std::string refusal = Refusal(c.code, c.quiet);
    EXPECT_NE(refusal.find(c.why), std::string::npos) << refusal;
    engine_->RunFrames(3);
  }
  EXPECT_EQ(Listing(outside), outside_before);
  EXPECT_EQ(common::ReadFile(outside / "secret.txt"), "secret");
  EXPECT_TRUE(Listing(D() / "SecurePack").empty());
  EXPECT_TRUE(server.targets().empty());

  // A link that stays inside D is followed; a dangling one is replaced by
  // the file, never written through.
  lua_->Run(
      "Game.Utils.SaveScaledPicture('in/y.jpg', qr, 8, 8)\n"
      "Game.Utils.SaveScaledPicture(D .. '/in/z.jpg', qr, 8, 8)\n"
      "Game.Utils.SaveScaledPicture('dangling.jpg', qr, 8, 8)");
  EXPECT_TRUE(fs::exists(D() / "pics/y.jpg"));
  EXPECT_TRUE(fs::exists(D() / "pics/z.jpg"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(D() / "dangling.jpg")));
  EXPECT_EQ(Listing(outside), outside_before);
}

// The folders and files of D that the shell names itself (D/UserData,
// D/imgcache, the screenshot, share and thumbnail pictures) may be links
// too: one that leads out is refused like any other name, for reading and
// writing, and the image cache neither stores nor reads nor evicts there.
TEST_F(ScriptFileNamesTest, LinkedFoldersAndFilesOfTheShellLeadNowhereOutside) {
  Build();
  PictureServer server("/any");
  server.Set({200, PngOf(*TwoColours(8, 8))});
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(D());
  const std::string picture = PngOf(*TwoColours(8, 8));
  WriteFile(outside / "secret.txt", "secret");
  WriteFile(outside / "5", "five");
  WriteFile(outside / ImageCache::FileName("http://cached/"), picture);
  for (const char* file : {"shot.jpg", "qr.jpg", "thumb.jpg"}) WriteFile(outside / file, file);
  fs::create_directory_symlink(outside, D() / "UserData");
  fs::create_directory_symlink(outside, D() / "imgcache");
  fs::create_symlink(outside / "shot.jpg", D() / "screenshot.jpg");
  fs::create_symlink(outside / "qr.jpg", D() / "qrcode7_thumb.jpg");
  fs::create_symlink(outside / "thumb.jpg", D() / "p_thumb.jpg");
  StartScript(server.Url());

  const char* const calls[] = {
      "Game.Utils.SaveLocalFile('note', 'x')",
      "Game.Utils.LoadLocalFile('secret.txt')",
      "Game.Utils.ClearLocalFile(5)",
      "TakeScreenShot.Take(function() end)",
      "QRCodePicture.Take(url, 'nick', '7', function() end, false)",
      "QRCodePicture.CombanitePicture(qr, qr, 0, 0, 'p.jpg')",
  };
  const std::set<std::string> outside_before = Listing(outside);
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    const std::string refusal = Refusal(call, false);
    EXPECT_NE(refusal.find("it leaves the data folder"), std::string::npos) << refusal;
    engine_->RunFrames(3);
  }
  // The image cache fails silently, as it does for any file it cannot use.
  EXPECT_EQ(lua_->Eval("ImageCache.TryLoad('http://cached/')"), "nil");
  lua_->Run("ImageCache.Save('http://new/', qr)");
  EXPECT_EQ(lua_->Eval("ImageCache.TryLoad('http://new/')"), "nil");

  EXPECT_EQ(Listing(outside), outside_before);
  EXPECT_EQ(common::ReadFile(outside / "secret.txt"), "secret");
  EXPECT_EQ(common::ReadFile(outside / "5"), "five");
  for (const char* file : {"shot.jpg", "qr.jpg", "thumb.jpg"}) {
    EXPECT_EQ(common::ReadFile(outside / file), file);
  }
  EXPECT_EQ(common::ReadFile(outside / ImageCache::FileName("http://cached/")), picture);
  EXPECT_FALSE(fs::exists(D() / "p.jpg"));
  EXPECT_TRUE(server.targets().empty());
}

// A download never raises to the script: a name it refuses (for a voice
// message, a name another player sent) is a failed download, as one the
// server does not answer: a warning, no request, and no callback, ever.
TEST_F(ScriptFileNamesTest, ARefusedDownloadIsAQuietFailure) {
  Build();
  PictureServer server("/any");
  server.Set({200, "downloaded"});
  Voice::VoiceDownload = server.Url() + "?name=";
  StartScript(server.Url());
  lua_->Run(
      "called = 0\nfunction count() called = called + 1 end\n"
      "function packed(...) return {n = select('#', ...), ...} end");
  struct Case {
    const char* code;  // uses the global `name`
    std::string name;
    const char* warning;  // what the logged line starts with
  };
  const Case cases[] = {
      {"Game.Utils.DownloadFile(url, name, count)", "../up.jpg", "[Game.Utils] "},
      {"Game.Utils.DownloadFile(url, name, count)", "/etc/x.jpg", "[Game.Utils] "},
      {"Game.Utils.DownloadFile(url, name, count)", "crash/report.txt", "[Game.Utils] "},
      {"Game.Utils.DownloadFile(url, name, count)", std::string("a\0b", 3), "[Game.Utils] "},
      {"Voice.DownLoad(name, count)", "../../admin", "[Voice] "},
      {"Voice.DownLoad(name, count)", "/abs/name", "[Voice] "},
      {"Voice.DownLoad(name, count)", "back\\slash", "[Voice] "},
      {"Voice.DownLoad(name, count)", "", "[Voice] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " with \"" + c.name + "\"");
    lua_->state().SetGlobal("name", c.name);
    const size_t logged = problems_.size();
    // pcall gives true and nothing else: the call returned, raising nothing.
    lua_->Run("results = packed(pcall(function() return " + std::string(c.code) + " end))");
    EXPECT_EQ(lua_->Eval("results.n .. tostring(results[1])"), "1true");
    ASSERT_EQ(problems_.size(), logged + 1);
    EXPECT_TRUE(problems_.back().starts_with(c.warning)) << problems_.back();
    EXPECT_NE(problems_.back().find("refused"), std::string::npos) << problems_.back();
  }
  engine_->RunFrames(30);
  EXPECT_EQ(lua_->Eval("called"), "0");
  EXPECT_TRUE(server.targets().empty());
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
