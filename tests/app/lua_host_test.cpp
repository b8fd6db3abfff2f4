// The Lua host running real programs from releases built in the test: the
// start script and modules come only from the authenticated release, the
// application's lifecycle reaches Lua, and the script API behaves as the
// program sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/builtin_ui_packages.h"
#include "app/lua_const.h"
#include "app/lua_www.h"
#include "common/atomic_file.h"
#include "engine/asset_memory.h"
#include "engine/paths.h"
#include "engine/texture.h"
#include "lua/script_error_sink.h"
#include "tests/app/lua_host_fixture.h"

namespace roomshell {

namespace app_test {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a caller can name a file in a tree that does not exist yet.
// create_directories accepts a folder that is already there, so several files can go into one.
void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  common::AtomicReplace(path, text);
}

// The least a start script needs to start without an error, since a program with no global Main is
// logged as one. It ends in a newline so that it can be appended to other Lua text.
constexpr const char* kEmptyMain = "function Main() end\n";

TEST_F(LuaHostTest, MainAndItsModulesRunFromTheReleaseAndPrintToTheLog) {
  Publish(
      {BaseScript("print('main script loaded')\n"
                  "function Main()\n"
                  "  local rules = require('game.rules')\n"
                  "  print('Main ran, rules say', rules.seats)\n"
                  "end\n",
                  {{"game/rules.lua", "print('rules loaded') return {seats = 4}\n"}})});
  StartGame();
  EXPECT_EQ(LogCount("main script loaded", engine::LogType::Log), 1) << LogText();
  EXPECT_EQ(LogCount("rules loaded", engine::LogType::Log), 1);
  // print puts a tab between its arguments. The 4 comes from the table that rules.lua returns, so
  // this line also shows that require handed the module's value back to Main.
  EXPECT_EQ(LogCount("Main ran, rules say\t4", engine::LogType::Log), 1);
  // The empty fragment is part of any text, so this asks for no error line at all, whatever its
  // wording.
  EXPECT_EQ(LogCount("", engine::LogType::Error), 0) << LogText();
}

TEST_F(LuaHostTest, AModuleOnDiskThatTheReleaseLacksNeverLoads) {
  // The same name wherever a loader might look on disk: the source
  // directory of modules, the editor's folder and the working directory's
  // relative path. Each would mark that it ran.
  const std::string marker = "disk_module_ran = true\nreturn {}\n";
  WriteText(fs::path(LuaConst::luaResDir()) / "secret.lua", marker);
  WriteText(fs::path(LuaConst::luaResDir()) / "game" / "secret.lua", marker);
  WriteText(fs::path(LuaConst::luaDir()) / "secret.lua", marker);
  // The release has a module in the folder "game" but none called secret, so 'game.secret' fails
  // for the missing module and not for an unknown folder.
  Publish({BaseScript(kEmptyMain, {{"game/rules.lua", "return {}\n"}})});
  StartGame();

  for (const char* code : {"require('secret')", "require('game.secret')", "dofile('secret.lua')"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(ErrorOf(code).find("Lua module absent from authenticated release"),
              std::string::npos);
  }
  // loadfile returns nil and a message where require and dofile raise, so select(2, ...) picks the
  // message out.
  EXPECT_EQ(Eval("select(2, loadfile('secret.lua'))"),
            "Lua module absent from authenticated release");
  // A marker file that ran would have set this global to true, even if the call that loaded it had
  // then failed.
  EXPECT_EQ(Eval("disk_module_ran"), "nil");
  EXPECT_EQ(Eval("package.loaded.secret"), "nil");
  EXPECT_EQ(ErrorOf("require('game.rules')"), "");
}

TEST_F(LuaHostTest, InEditorModeTheProgramComesFromTheEditorsLuaFolder) {
  // The program on disk and the one in the release print different texts, so the log tells which
  // of the two ran. The helper's text shows that require follows the same folder as Main.lua.
  WriteText(fs::path(LuaConst::luaDir()) / "Main.lua",
            "function Main() print('editor program runs', require('tools.helper')) end\n");
  WriteText(fs::path(LuaConst::luaDir()) / "tools" / "helper.lua", "return 'helper from disk'\n");
  Publish({BaseScript("function Main() print('released program runs') end\n")});
  // Has to be set before StartGame, which is where the start script is chosen and run.
  app_->buildApp = false;
  StartGame();
  EXPECT_EQ(LogCount("editor program runs\thelper from disk", engine::LogType::Log), 1)
      << LogText();
  EXPECT_EQ(LogCount("released program runs", engine::LogType::Log), 0);
}

TEST_F(LuaHostTest, AFailingMainScriptOrAMissingMainIsLoggedAndTheHostStaysUsable) {
  struct Case {
    const char* main;
    const char* logged;
  };
  // The cases fail at three stages: the script runs but leaves no Main, Main itself raises, and
  // the script does not parse. In the last, the parser takes "this" as the start of an assignment,
  // so it wants '=' where it meets "is".
  const std::vector<Case> cases = {
      {"print('no Main here')\n", "defines no global function Main"},
      {"function Main() error('boom in Main') end\n", "boom in Main"},
      {"this is not Lua\n", "Main.lua:1: '=' expected near 'is'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    Publish({BaseScript(c.main)});
    StartGame();
    // The log keeps the lines of earlier cases, but each case looks for a text of its own, so the
    // count is 1 in every round.
    EXPECT_EQ(LogCount(c.logged, engine::LogType::Error), 1) << LogText();
    EXPECT_EQ(Eval("1 + 1"), "2");
    // The next round starts a host of its own, so this one is destroyed and a frame is run before
    // another release is published.
    engine::GameObject::Destroy(&host());
    Frames(1);
  }
}

TEST_F(LuaHostTest, PauseAndResumeCallOnlyWhatTheProgramDefines) {
  struct Case {
    const char* globals;
    const char* after_pause;  // pauses .. "," .. actives
    const char* after_resume;
  };
  // With both handlers, pausing gives "1,0" and resuming "1,1". With only OnApplicationActive,
  // pausing leaves "0,0" and resuming gives "0,1". The last two cases lack OnApplicationPause,
  // which is where the count of 2 after the loop comes from.
  const std::vector<Case> cases = {
      {"function OnApplicationPause() pauses = pauses + 1 end\n"
       "function OnApplicationActive() actives = actives + 1 end\n",
       "1,0", "1,1"},
      {"function OnApplicationActive() actives = actives + 1 end\n", "0,0", "0,1"},
      {"", "0,0", "0,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.globals);
    // The counters are set while the script loads, ahead of the handlers, so they are numbers by
    // the time a handler adds to them or Eval joins them.
    Publish({BaseScript(std::string("pauses, actives = 0, 0\n") + c.globals + kEmptyMain)});
    StartGame();
    // The engine tells every component, the host among them.
    engine_->SetPaused(true);
    EXPECT_EQ(Eval("pauses .. ',' .. actives"), c.after_pause);
    engine_->SetPaused(false);
    EXPECT_EQ(Eval("pauses .. ',' .. actives"), c.after_resume);
    // A handler the program leaves out must not show up as an error; its absence is an ordinary
    // log line.
    EXPECT_EQ(LogCount("", engine::LogType::Error), 0) << LogText();
    engine::GameObject::Destroy(&host());
    Frames(1);
  }
  // An absent one is said once, when the program has started.
  EXPECT_EQ(LogCount("OnApplicationPause is not defined", engine::LogType::Log), 2);
}

TEST_F(LuaHostTest, AnErrorInThePauseHandlerIsLoggedAndGoesNoFurther) {
  Publish({BaseScript("function OnApplicationPause() error('pause failed') end\n" +
                      std::string(kEmptyMain))});
  StartGame();
  // Calls the application directly, not through the engine. An exception that got out of the
  // handler would end the test here, before the log is checked.
  app_->OnApplicationPause(true);
  EXPECT_EQ(LogCount("pause failed", engine::LogType::Error), 1);
  // Pausing after the host is gone reaches nothing.
  engine::GameObject::Destroy(&host());
  Frames(1);
  // The count below is a total over the whole test, so staying at 1 means that this second call
  // added nothing.
  app_->OnApplicationPause(true);
  EXPECT_EQ(LogCount("pause failed", engine::LogType::Error), 1);
}

TEST_F(LuaHostTest, ReloadClearsBothPackageTablesForTheNameOnly) {
  Publish({BaseScript(kEmptyMain,
                      {{"game/counter.lua", "loads = (loads or 0) + 1\nreturn {n = loads}\n"}})});
  VelLuaClient& lua_host = StartGame();
  // After this, the counter module is in both tables: require has loaded it with n = 1, and a
  // preload function is set. 'game.other' is in both as well, to show that a different name is
  // left alone.
  Run("require('game.counter')\n"
      "package.preload['game.counter'] = function() return 'preloaded' end\n"
      "package.loaded['game.other'] = 'other'\n"
      "package.preload['game.other'] = function() end\n");
  lua_State* L = lua_host.luaState()->L();
  // The stack height is compared after each Reload, because a value left behind would shift the
  // indices of whatever uses the same state next.
  const int top = lua_gettop(L);
  lua_host.Reload("game.counter");
  EXPECT_EQ(lua_gettop(L), top);
  // Both entries have to go. A surviving loaded entry would make the next require return the old
  // table with n = 1, and a surviving preload function would make it return 'preloaded' instead of
  // reading the release.
  EXPECT_EQ(Eval("package.loaded['game.counter']"), "nil");
  EXPECT_EQ(Eval("package.preload['game.counter']"), "nil");
  EXPECT_EQ(Eval("package.loaded['game.other']"), "other");
  EXPECT_EQ(Eval("type(package.preload['game.other'])"), "function");
  // The next require reads the module afresh from the release.
  EXPECT_EQ(Eval("require('game.counter').n"), "2");
  // Nothing happens for a name that is neither loaded nor preloaded.
  lua_host.Reload("game.unknown");
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(Eval("package.loaded['game.other']"), "other");
}

TEST_F(LuaHostTest, UnExtendLuaReloadsEveryLuaFileOfTheBundleByItsBareName) {
  // The dots of a bundle name become folders under the source directory: 'games.club' is looked up
  // as games/club.
  const fs::path club = fs::path(LuaConst::luaResDir()) / "games" / "club";
  // The files are empty because UnExtendLua needs their names and not their contents.
  WriteText(club / "rules.lua", "");
  // A file in a subfolder is reloaded under the bundle and its bare name. deep/seats.lua therefore
  // clears 'games.club.seats', while 'games.club.deep.seats' stays.
  WriteText(club / "deep" / "seats.lua", "");
  WriteText(club / "notes.txt", "");
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  // Each entry holds its own name, so a later Eval gives either that name or "nil". The names are
  // put in directly, without loading any module.
  Run("for _, name in ipairs({'games.club.rules', 'games.club.seats', 'games.club.notes',\n"
      "                       'games.club.deep.seats', 'games.other'}) do\n"
      "  package.loaded[name] = name\n"
      "end\n"
      "GameApplication.Instance:UnExtendLua({bundle = 'games.club'})\n");
  EXPECT_EQ(Eval("package.loaded['games.club.rules']"), "nil");
  EXPECT_EQ(Eval("package.loaded['games.club.seats']"), "nil");
  // notes.txt is in the folder but is not a Lua file, so the entry of that name is kept.
  EXPECT_EQ(Eval("package.loaded['games.club.notes']"), "games.club.notes");
  EXPECT_EQ(Eval("package.loaded['games.club.deep.seats']"), "games.club.deep.seats");
  EXPECT_EQ(Eval("package.loaded['games.other']"), "games.other");

  EXPECT_NE(ErrorOf("GameApplication.Instance:UnExtendLua({bundle = 'games.none'})")
                .find("Could not find a part of the path"),
            std::string::npos);
  // The table has no bundle field, and the error has to name the field that is absent.
  EXPECT_NE(ErrorOf("GameApplication.Instance:UnExtendLua({})").find("bundle"), std::string::npos);

  // A bundle that reads as an absolute path is still looked up under the
  // source directory.
  WriteText(dir_ / "outside" / "rules.lua", "");
  // The folder exists and holds a Lua file, so a lookup that took the path as absolute would
  // succeed. The error shows that it did not.
  const std::string absolute = (dir_ / "outside").string();
  EXPECT_NE(ErrorOf("GameApplication.Instance:UnExtendLua({bundle = '" + absolute + "'})")
                .find("Could not find a part of the path"),
            std::string::npos);
}

TEST_F(LuaHostTest, GameApplicationPropertiesWrittenFromLuaReachTheHost) {
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  // HideSdk is written on the class and the other properties on the instance, so both ways of
  // setting a property are covered.
  Run("app = GameApplication.Instance\n"
      "GameApplication.HideSdk = true\n"
      "app.StopMusic = 3\n"
      "app.GameInfo = '{\"room\":1}'\n"
      "app.printLog = true\n"
      "app.accountTest = true\n"
      "app.SoundValue = 0\n");
  EXPECT_TRUE(GameApplication::HideSdk);
  EXPECT_EQ(app_->StopMusic(), 3);
  EXPECT_EQ(app_->GameInfo(), "{\"room\":1}");
  EXPECT_TRUE(app_->printLog);
  EXPECT_TRUE(app_->accountTest);
  EXPECT_EQ(app_->SoundValue(), 0);
  EXPECT_EQ(Eval("app.buildApp"), "true");
  // Two reads of Instance give the same Lua value, so scripts can compare it or use it as a table
  // key.
  EXPECT_EQ(Eval("rawequal(app, GameApplication.Instance)"), "true");
  EXPECT_NE(ErrorOf("GameApplication.Instance = nil").find("read-only"), std::string::npos);
  // HideSdk is static and outlives the fixture's application object, so it is put back for the
  // tests that follow.
  GameApplication::HideSdk = false;
}

// Takes the place of the start-up flow and counts the resets, so the restart test can see that the
// call arrived without running a real start-up.
class CountingFlow : public StartupFlow {
 public:
  void ResetGame() override { ++resets; }
  int resets = 0;
};

TEST_F(LuaHostTest, RestartGameFromLuaForgetsTheHostAndResetsTheStartUp) {
  CountingFlow flow;
  // The collaborator hands out the address of a local variable. It is cleared at the end of the
  // test, before flow goes out of scope, so that nothing can reach it afterwards.
  HostCollaborators::Get().startup = [&flow] { return &flow; };
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  Run("GameApplication.Instance:RestartGame()");
  EXPECT_EQ(flow.resets, 1);
  // RestartGame was called from inside the Lua program, yet the application has let go of its host
  // by the time the call returns.
  EXPECT_EQ(app_->luaClient(), nullptr);
  HostCollaborators::Get().startup = nullptr;
}

TEST_F(LuaHostTest, TheLooperCallsUpdateWithTheFrameTimeWhileTheProgramDefinesIt) {
  Publish(
      {BaseScript("calls, last = 0, 0\n"
                  "function Update(dt) calls = calls + 1; last = dt end\n" +
                  std::string(kEmptyMain))});
  StartGame();
  Frames(3);
  EXPECT_EQ(Eval("calls"), "3");
  EXPECT_EQ(Eval("math.abs(last - 1 / 60) < 1e-4"), "true");
  Run("Update = nil");
  Frames(2);
  EXPECT_EQ(Eval("calls"), "3");
  Run("function Update() error('update failed') end");
  Frames(2);
  // Logged once in full; the second is counted.
  EXPECT_EQ(LogCount("update failed", engine::LogType::Error), 1);
}

TEST_F(LuaHostTest, EveryNativeLibraryOpens) {
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  EXPECT_EQ(Eval("require('cjson').encode({1, 2})"), "[1,2]");
  EXPECT_EQ(Eval("require('cjson').decode('{\"a\":5}').a"), "5");
  // The safe variant returns nil for bad input where plain cjson raises, as the next line checks.
  EXPECT_EQ(Eval("require('cjson.safe').decode('{')"), "nil");
  EXPECT_NE(ErrorOf("require('cjson').decode('{')"), "");
  // match returns the position after the matched text: '42' fills positions 1 and 2 of '42x',
  // which gives 3.
  EXPECT_EQ(Eval("require('lpeg').match(require('lpeg').R('09')^1, '42x')"), "3");
  // The outer parentheses cut the results down to the first, because b64 returns a second value as
  // well.
  EXPECT_EQ(Eval("(require('mime.core').b64('ab'))"), "YWI=");
  // A three-byte integer and a two-byte unsigned short, with no padding between them, make 5.
  EXPECT_EQ(Eval("require('struct').size('<i3H')"), "5");
  EXPECT_EQ(Eval("type(require('pb').decode)"), "function");
  EXPECT_EQ(LogCount("native Lua libraries not available", engine::LogType::Warning), 0);
}

TEST_F(LuaHostTest, SchemasComeFromTheLoadedModulesOfTheRelease) {
  ModuleFiles script = BaseScript(kEmptyMain);
  // Both modules carry a proto/game.proto, so the name alone does not say which is meant. The
  // loader has to refuse it and name both modules, not pick one.
  script.files["proto/game.proto"] =
      "syntax = \"proto3\";\npackage game;\nmessage Record { string winner = 1; int64 score = 2; "
      "}\n";
  ModuleFiles embed{
      "base/embed",
      {{"proto/game.proto", "syntax = \"proto3\";\npackage other;\n"},
       {"proto/chat.proto", "syntax = \"proto3\";\npackage chat;\nmessage Line {}\n"}}};
  Publish({script, embed});
  StartGame();
  // Scripts ask for the built .pb name although the modules were given .proto sources. chat.pb is
  // in one module and loads. The true passed to find asks for a plain search, since '.' and others
  // would otherwise be pattern characters.
  Run(R"(
    local pb = require 'pb'
    local ok, err = pb.loadfile('proto/chat.pb')
    assert(ok, err)
    assert(pb.type('chat.Line'))
    ok, err = pb.loadfile('proto/game.pb')
    assert(not ok and err:find('proto/game.pb is in both base/base_script and base/embed', 1, true), err)
    ok, err = pb.loadfile('proto/game.proto')
    assert(not ok and err == "pb.loadfile: no file 'proto/game.proto'", 'the source does not ship')
    ok, err = pb.loadfile('../base_script/proto/game.pb')
    assert(not ok, 'no unsafe names')
  )");
}

TEST_F(LuaHostTest, ArgumentErrorsNameTheClassAndTheMember) {
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  struct Case {
    const char* code;
    const char* message;
  };
  // The cases cover static functions, methods, constructors and property writes, in both global
  // and nested names. The first also pins the list of argument types, which leads the message to
  // read "got (table, number)".
  const std::vector<Case> cases = {
      {"Version.ReadVersion({}, 1)",
       "invalid arguments to Version.ReadVersion: got (table, number)"},
      {"GameApplication.Instance:PlayMuisc(1, 2, 3)",
       "invalid arguments to GameApplication.PlayMuisc"},
      {"GameApplication.Instance:WXLogin('not a function')",
       "invalid arguments to GameApplication.WXLogin"},
      {"nimbra.host.LuaNetClient.New('127.0.0.1:1')",
       "invalid arguments to constructor nimbra.host.LuaNetClient.New"},
      {"Hotupdate.New('extend/club', 1)", "invalid arguments to constructor Hotupdate.New"},
      {"nimbra.host.ResourcesManager.LoadObject({})",
       "invalid arguments to nimbra.host.ResourcesManager.LoadObject"},
      {"LuaWWW.New()", "invalid arguments to constructor LuaWWW.New"},
      {"Version.DEFUALT = Version.New('2.0.0')", "property Version.DEFUALT is read-only"},
      {"Version.New('1.0.0').max_version = 'x'",
       "invalid value (string) for property Version.max_version"},
      {"GameApplication.Instance.NoSuchMember = 1", "GameApplication has no member NoSuchMember"},
      {"ui.Package.CreateObject(1)", "invalid arguments to ui.Package.CreateObject"},
      {"engine.GameObject.Create()", "invalid arguments to engine.GameObject.Create"},
  };
  for (const Case& c : cases) {
    // The text after << is evaluated only when the check fails, so a passing case runs its code
    // once.
    EXPECT_NE(ErrorOf(c.code).find(c.message), std::string::npos)
        << c.code << ": " << ErrorOf(c.code);
  }
}

TEST_F(LuaHostTest, AScriptUsesSceneObjectsAndADestroyedOneSaysSo) {
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  Run("table_object = engine.GameObject.Create('table')\n"
      "source = table_object:AddAudioSource()\n"
      "source.volume = 0.5\n");
  EXPECT_EQ(Eval("source.volume"), "0.5");
  // The component leads back to the very value that Create returned, not to a second wrapper of
  // the same object.
  EXPECT_EQ(Eval("rawequal(source.gameObject, table_object)"), "true");
  Run("engine.GameObject.Destroy(table_object)");
  // Destroying the object takes its components along. Reading a property then fails like indexing
  // nil, while calling a method names the class and the method. The local is there because Lua
  // does not accept a bare expression as a statement.
  EXPECT_NE(ErrorOf("local _ = source.volume").find("attempt to index volume on a nil value"),
            std::string::npos);
  EXPECT_NE(ErrorOf("source:Play()").find("engine.AudioSource.Play: the object has been destroyed"),
            std::string::npos);
  EXPECT_EQ(Eval("engine.GameObject.Find('table')"), "nil");
  EXPECT_EQ(Eval("GameApplication.Instance.musicSource.loop"), "false");
  EXPECT_EQ(Eval("engine.Time.frameCount > 0"), "true");
}

TEST_F(LuaHostTest, AScriptBuildsAScreenFromAUiPackageAndHandlesItsClicks) {
  RegisterBuiltinUiPackages();
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  Run("ui.Package.AddPackage('base/embed/ui/Hotupdate')\n"
      "view = ui.Package.CreateObject('Hotupdate', 'Version')\n"
      "ui.Root.Instance:AddChild(view)\n"
      "ok = view:GetChild('btn_ok'):asButton()\n"
      "clicked = nil\n"
      "ok:SetClick(function(sender) clicked = sender.name end)\n"
      "state = view:GetController('state')\n"
      "pages = {}\n"
      "state:SetChanged(function(c) pages[#pages + 1] = c:GetPageName(c.selectedIndex) end)\n"
      "state.selectedIndex = 1\n"
      "view:GetChild('tex_tip'):asTextField().text = '欢迎'\n"
      "bar = view:GetChild('pb_progress'):asSlider()\n"
      "bar.value = 40\n");
  EXPECT_EQ(Eval("ok:IsShownOnScreen()"), "true");
  Run("ok:FireClick()");
  EXPECT_EQ(Eval("clicked"), "btn_ok");
  EXPECT_EQ(Eval("pages[1]"), "message");
  EXPECT_EQ(Eval("view:GetChild('tex_tip'):asTextField().text"), "欢迎");
  EXPECT_EQ(Eval("bar.value"), "40");
  // A handler that raises is logged and reported as a UI handler's error,
  // and the click goes on.
  std::vector<std::string> errors;
  auto subscription = lua::ScriptErrorSink::Subscribe(
      [&](const lua::ScriptError& e) { errors.push_back(e.entry + ": " + e.message); });
  Run("ok:AddClick(function() error('click failed') end)\nok:FireClick()");
  EXPECT_EQ(LogCount("click failed", engine::LogType::Error), 1);
  EXPECT_EQ(errors, std::vector<std::string>{"UI handler: test:1: click failed"});
  Run("view:Dispose()");
  EXPECT_NE(ErrorOf("ok:FireClick()").find("the object has been destroyed"), std::string::npos);
}

TEST_F(LuaHostTest, HostCallbacksFromLuaAreCalledReleasedAndPassTheirErrorsOn) {
  // Without a host activity the login ends at once with "send_failed".
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  Run("results = {}\n"
      "GameApplication.Instance:WXLogin(function(code, text) results[#results + 1] = code .. ':' "
      ".. text end)\n");
  EXPECT_EQ(Eval("results[1]"), "1:send_failed");
  EXPECT_EQ(ErrorOf("GameApplication.Instance:WXLogin(nil)"), "");
  std::vector<std::string> reported;
  auto subscription = lua::ScriptErrorSink::Subscribe(
      [&](const lua::ScriptError& e) { reported.push_back(e.message); });
  EXPECT_NE(ErrorOf("GameApplication.Instance:WXLogin(function() error('callback failed') end)")
                .find("callback failed"),
            std::string::npos);
  EXPECT_TRUE(reported.empty()) << "the error went on to the calling script";
  // The failed callback was released: the next login is not "busy".
  Run("GameApplication.Instance:WXLogin(function(code, text) results[#results + 1] = text end)");
  EXPECT_EQ(Eval("results[2]"), "send_failed");
}

TEST_F(LuaHostTest, AScriptFillsAListFromItsItemPool) {
  RegisterBuiltinUiPackages();
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  // The script keeps the first item, so that it can later be compared with what the pool gives
  // back.
  Run("ui.Package.AddPackage('base/embed/ui/DebugLog')\n"
      "main = ui.Package.CreateObject('DebugLog', 'Main')\n"
      "list = main:GetChild('list'):asList()\n"
      "for i = 1, 3 do list:AddItemFromPool():GetChild('n0'):asTextField().text = 'line ' .. i "
      "end\n"
      "first = list:GetChildAt(0)\n");
  EXPECT_EQ(Eval("list.numChildren"), "3");
  EXPECT_EQ(Eval("list:GetChildAt(2):GetChild('n0'):asTextField().text"), "line 3");
  EXPECT_EQ(Eval("first.resourceURL"), "ui://DebugLog/LogItem");
  Run("list:RemoveChildToPool(first)");
  EXPECT_EQ(Eval("list.numChildren"), "2");
  // A pooled item comes back from the pool.
  EXPECT_EQ(Eval("rawequal(list:AddItemFromPool(), first)"), "true");
  Run("list:RemoveChildrenToPool()");
  EXPECT_EQ(Eval("list.numChildren"), "0");
  // A conversion to a kind the object is not gives nil and no error, so a script can test for it.
  EXPECT_EQ(Eval("main:GetChild('list'):asButton()"), "nil");
}

TEST_F(LuaHostTest, VelAnimationCurveStartsWithTheDefaultCurveAndKeepsChanges) {
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  // GetKey returns four values, which the braces collect into a table. The first two are the key's
  // time and value, in line with Evaluate giving 0 at 0 and 1 at 1.
  Run("asset = VelAnimationCurve.New()\n"
      "curve = asset.animationCurve\n"
      "k0 = {curve:GetKey(0)}\n"
      "k1 = {curve:GetKey(1)}\n");
  EXPECT_EQ(Eval("curve.length"), "2");
  EXPECT_EQ(Eval("table.concat(k0, ',')"), "0,0,0,1");
  EXPECT_EQ(Eval("table.concat(k1, ',')"), "1,1,1,0");
  EXPECT_EQ(Eval("curve:Evaluate(0) .. ',' .. curve:Evaluate(1)"), "0,1");
  // The curve read from the asset is the asset's own.
  Run("curve:AddKey(2, 5)");
  EXPECT_EQ(Eval("asset.animationCurve.length"), "3");
  EXPECT_EQ(Eval("rawequal(asset.animationCurve, asset.animationCurve)"), "true");
  // Assigning replaces the asset's curve, and a new curve has no keys. The variable curve still
  // refers to the earlier one, which now has three.
  Run("asset.animationCurve = engine.AnimationCurve.New()");
  EXPECT_EQ(Eval("asset.animationCurve.length"), "0");
  EXPECT_EQ(Eval("rawequal(asset, VelAnimationCurve.New())"), "false");
  EXPECT_NE(ErrorOf("curve:GetKey(7)").find("out of range"), std::string::npos);
}

// A mono 16-bit PCM WAV of `samples` samples at 8 kHz.
std::string Wav(uint32_t samples) {
  std::string out;
  // WAV numbers are little-endian, so the lowest byte goes first whatever the machine's own order:
  // 8000, or 0x1F40, is written as 40 1F 00 00.
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&out](uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  const uint32_t data = samples * 2;
  out += "RIFF";
  // The RIFF size leaves out the first 8 bytes of the 44-byte header, hence 36 plus the data. For
  // 8000 samples the data is 16000 bytes, the size field 16036 and the whole file 16044 bytes.
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);
  u32(8000);
  // Bytes per second: 8000 samples of 2 bytes. This and the next two fields must agree with the
  // sample size used for data above.
  u32(16000);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  // A rising ramp that starts over. The mask keeps the samples from turning negative as signed
  // 16-bit values: sample 338 would be 32786 and becomes 18.
  for (uint32_t i = 0; i < samples; ++i) u16(static_cast<uint16_t>((i * 97) & 0x7fff));
  return out;
}

TEST_F(LuaHostTest, MusicAndSoundsLoadTheirClipsFromTheReleasesBundles) {
  // "assets/sound/theme.wav" in the module base/embed is the bundle "sound", and scripts load it
  // as 'base/embed/sound/theme.wav'. The two lengths differ, so the sample count tells the clips
  // apart.
  Publish({BaseScript(kEmptyMain),
           {"base/embed",
            {{"assets/sound/theme.wav", Wav(8000)}, {"assets/sound/click.wav", Wav(400)}}}});
  StartGame();
  Run("app = GameApplication.Instance\n"
      "app.SoundValue = 80\n"
      "app.MusicValue = 60\n"
      "app:PlayMuisc('base/embed/sound/theme.wav')\n"
      "app:PlaySound('base/embed/sound/click.wav')\n"
      "app:PlaySound('lobby', 'base/embed/sound/missing.wav')\n");
  EXPECT_EQ(Eval("app.musicSource.clip.samples"), "8000");
  EXPECT_EQ(Eval("math.abs(app.musicSource.volume - 0.6) < 1e-6"), "true");
  // The form with two names joins them with a slash, which is how the missing clip appears in the
  // warning.
  EXPECT_EQ(LogCount("[PlaySound] 音效资源缺失/加载失败: lobby/base/embed/sound/missing.wav",
                     engine::LogType::Warning),
            1)
      << LogText();
  // One warning in total means that click.wav was found and played without one.
  EXPECT_EQ(LogCount("[PlaySound]", engine::LogType::Warning), 1);
  // The music rule starts the clip on the next frame, pauses it while
  // StopMusic is above 0 and stops it when the level is 4 or less.
  Frames(1);
  EXPECT_EQ(Eval("app.musicSource.isPlaying"), "true");
  Run("app.StopMusic = 2");
  Frames(1);
  EXPECT_EQ(Eval("app.musicSource.isPaused"), "true");
  // Lifting the pause and setting the level to the limit itself shows that 4 already counts as
  // silent.
  Run("app.StopMusic = 0\napp.MusicValue = 4");
  Frames(1);
  EXPECT_EQ(Eval("app.musicSource.isPlaying"), "false");
  // A missing music clip leaves the source without one.
  Run("app:PlayMuisc('base/embed/sound/none.wav')");
  EXPECT_EQ(Eval("app.musicSource.clip"), "nil");
}

TEST_F(LuaHostTest, DestroyAllReleasesAssetsOnlyUnreachableScriptValuesHeld) {
  Publish({BaseScript(kEmptyMain),
           {"base/embed",
            {{"assets/sound/theme.wav", Wav(8000)}, {"assets/sound/click.wav", Wav(400)}}}});
  StartGame();
  // Clears out what earlier work left unused, so that the count taken next changes only by the
  // clips loaded below.
  engine::AssetMemory::UnloadUnusedAssets();
  const size_t before = engine::AssetMemory::LiveCount();
  Run("RM = nimbra.host.ResourcesManager\n"
      "kept = RM.LoadObjectByGroup('base/embed/sound/theme.wav', 'AudioClip', 'room')\n"
      "do local dropped = RM.LoadObjectByGroup('base/embed/sound/click.wav', 'AudioClip', 'room') "
      "end\n");
  // Both clips still count although the local dropped has gone out of scope; leaving the scope
  // alone releases nothing.
  EXPECT_EQ(engine::AssetMemory::LiveCount(), before + 2);
  Run("RM.DestroyAll()");
  EXPECT_EQ(engine::AssetMemory::LiveCount(), before + 1);  // the script still holds `kept`
  EXPECT_EQ(Eval("kept.name"), "theme.wav");
  Run("kept = nil\nRM.DestroyAll()");
  EXPECT_EQ(engine::AssetMemory::LiveCount(), before);
}

// ---- LuaWWW ---------------------------------------------------------------

common::Bytes TinyPng() {
  // The size is 3x2 so that a decoded picture cannot be mistaken for the 2x2 texture of a body
  // that is no image.
  engine::Texture texture(3, 2);
  texture.SetPixel(0, 0, engine::Color{1, 0, 0, 1});
  return texture.EncodeToPNG();
}

TEST_F(LuaHostTest, LuaWwwBeforeAndAfterCompletionAndAfterDispose) {
  channel_->Put("files/hello.txt", common::Bytes{'h', 'e', 'l', 'l', 'o'});
  channel_->Put("files/picture.png", TinyPng());
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  const std::string base = channel_->url() + "/files/";
  // The early values are read in the same chunk that creates the requests, so no frame runs in
  // between. They are checked by index because the table has nil gaps.
  Run("text_www = LuaWWW.New('" + base +
      "hello.txt')\n"
      "picture_www = LuaWWW.New('" +
      base +
      "picture.png')\n"
      "missing_www = LuaWWW.New('" +
      base +
      "missing.bin')\n"
      "early = {text_www.isDone, text_www.error, text_www.texture, picture_www.texture}\n");
  // Nothing has finished within the frame that sent the requests.
  EXPECT_EQ(Eval("early[1]"), "false");
  EXPECT_EQ(Eval("early[2]"), "nil");
  EXPECT_EQ(Eval("early[3]"), "nil");
  EXPECT_EQ(Eval("early[4]"), "nil");
  // ASSERT ends the test here on a timeout, as the checks that follow would read unfinished
  // requests.
  ASSERT_TRUE(RunUntilLua("text_www.isDone and picture_www.isDone and missing_www.isDone"));

  EXPECT_EQ(Eval("text_www.text"), "hello");
  EXPECT_EQ(Eval("#text_www.bytes"), "5");
  EXPECT_EQ(Eval("text_www.error"), "nil");
  EXPECT_EQ(Eval("text_www.progress"), "1");

  Run("first = picture_www.texture");
  EXPECT_EQ(Eval("first.width .. 'x' .. first.height"), "3x2");
  EXPECT_EQ(Eval("rawequal(first, picture_www.texture)"), "true");

  // A body that is no image still gives the 2x2 texture it was to be
  // decoded into, and keeps it.
  Run("text_texture = text_www.texture");
  EXPECT_EQ(Eval("text_texture.width .. 'x' .. text_texture.height"), "2x2");
  EXPECT_EQ(Eval("rawequal(text_texture, text_www.texture)"), "true");

  // A file the channel does not have is a finished request with an error, so scripts must look at
  // error as well as isDone.
  EXPECT_NE(Eval("missing_www.error"), "nil");
  EXPECT_EQ(Eval("missing_www.texture"), "nil");

  Run("picture_www:Dispose()\ntext_www:Dispose()\nmissing_www:Dispose()");
  for (const char* www : {"text_www", "missing_www"}) {
    SCOPED_TRACE(www);
    const std::string w = www;
    // A disposed request reports itself as done, so a script that is still polling it does not
    // wait forever. Its text, bytes and error are gone, even the error that missing_www had
    // before.
    EXPECT_EQ(Eval(w + ".isDone"), "true");
    EXPECT_EQ(Eval(w + ".progress"), "1");
    EXPECT_EQ(Eval(w + ".text"), "nil");
    EXPECT_EQ(Eval(w + ".bytes"), "nil");
    EXPECT_EQ(Eval(w + ".error"), "nil");
  }
  // The texture made before stays.
  EXPECT_EQ(Eval("rawequal(first, picture_www.texture)"), "true");
  // A second Dispose does nothing.
  EXPECT_EQ(ErrorOf("text_www:Dispose()"), "");

  // Addresses that lead nowhere end as failed requests, not errors.
  Run("bad = {LuaWWW.New(''), LuaWWW.New('not a url'), LuaWWW.New('gopher://127.0.0.1:1/x')}\n"
      "function AllDone() for _, w in ipairs(bad) do if not w.isDone then return false end end "
      "return true end");
  ASSERT_TRUE(RunUntilLua("AllDone()"));
  // Starts at 1 because i is used as an index into a Lua table.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(Eval("bad[" + std::to_string(i) + "].error"), "nil");
    EXPECT_EQ(Eval("bad[" + std::to_string(i) + "].texture"), "nil");
  }
}

// Script URLs reach local files only inside the installed and persistent
// data folders; a body past the picture bound is refused whole.
TEST_F(LuaHostTest, LuaWwwReadsLocalFilesOnlyInTheDataFoldersAndBoundsItsBody) {
  // One byte over the bound, the smallest body that has to be refused.
  channel_->Put("files/huge.bin", common::Bytes(LuaWWW::kMaxBodyBytes + 1, 0x42));
  Publish({BaseScript(kEmptyMain)});
  StartGame();
  common::AtomicReplace(engine::Paths::persistentDataPath() + "/note.txt", std::string("mine"));
  // The third address begins with the permitted folder but climbs out of it through "..", so
  // comparing the start of the path would not be enough to refuse it.
  Run("own_www = LuaWWW.New('file://" + engine::Paths::persistentDataPath() +
      "/note.txt')\n"
      "etc_www = LuaWWW.New('file:///etc/hostname')\n"
      "up_www = LuaWWW.New('file://" +
      engine::Paths::persistentDataPath() +
      "/../../etc/hostname')\n"
      "huge_www = LuaWWW.New('" +
      channel_->url() + "/files/huge.bin')\n");
  ASSERT_TRUE(
      RunUntilLua("own_www.isDone and etc_www.isDone and up_www.isDone and huge_www.isDone"));
  EXPECT_EQ(Eval("own_www.text"), "mine");
  EXPECT_EQ(Eval("etc_www.error"), "File URL outside the data folders");
  // A refused request has an empty body, not nil as after Dispose, so a script can still take its
  // length.
  EXPECT_EQ(Eval("#etc_www.bytes"), "0");
  EXPECT_EQ(Eval("up_www.error"), "File URL outside the data folders");
  EXPECT_EQ(Eval("huge_www.error"), "Response body exceeds the limit of 33554432 bytes");
  // Nothing of the body that was too long is handed over, not even the part within the limit.
  EXPECT_EQ(Eval("#huge_www.bytes"), "0");
  Run("own_www:Dispose() etc_www:Dispose() up_www:Dispose() huge_www:Dispose()");
}

}  // namespace
}  // namespace app_test

}  // namespace roomshell
