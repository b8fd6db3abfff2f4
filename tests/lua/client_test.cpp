// The client component: its start steps in order, the program's Main, the
// per-frame looper, and closing the state when the component goes away.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/game_object.h"
#include "lua/lua_client.h"
#include "lua/script_error_sink.h"
#include "lua_test_support.h"

namespace {

using engine::LogType;

class Probe : public std::enable_shared_from_this<Probe> {
 public:
  // Static because the bound Note function captures nothing. It outlives each test, so the
  // fixture's constructor clears it.
  static inline std::vector<std::string> calls;
};

// Left out of TestClient::Bind, so that the strict mode test can bind it after the program has
// started.
class Button : public std::enable_shared_from_this<Button> {};

// Records each start hook by name before doing its work, so that steps shows the order in which
// LuaClient calls them. The program comes from the map of files, not from disk.
class TestClient : public lua::LuaClient {
 public:
  explicit TestClient(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::vector<std::string> steps;

 protected:
  std::unique_ptr<lua::LuaFileLoader> InitLoader() override {
    steps.push_back("InitLoader");
    return std::make_unique<lua_test::MemoryLoader>(files_);
  }
  void OpenLibs() override {
    steps.push_back("OpenLibs");
    LuaClient::OpenLibs();
  }
  // Comes before OnLoadFinished, so the top level of Main.lua can already call Probe.Note.
  void Bind() override {
    steps.push_back("Bind");
    lua::Class<Probe>(*luaState(), "Probe").Static("Note", [](const std::string& s) {
      Probe::calls.push_back(s);
    });
    // Held weakly, so a script variable does not keep a scene object alive;
    // DestroyedSceneObjectsSaySoInLua depends on that.
    lua::Class<engine::GameObject>(*luaState(), "GameObject")
        .HeldWeakly()
        .Static("Find", [](const std::string& name) { return engine::GameObject::Find(name); })
        .Static("Destroy", [](engine::GameObject* object) { engine::GameObject::Destroy(object); })
        .ReadOnly("name", &engine::GameObject::name);
  }
  // Records the step only and does not call the base version.
  void LoadLuaFiles() override { steps.push_back("LoadLuaFiles"); }
  void OnLoadFinished() override {
    steps.push_back("OnLoadFinished");
    LuaClient::OnLoadFinished();
    // Looked up after the base call, once the program has had its chance to define it. A missing
    // function gives one plain log line, not an error, which the first test counts.
    pause_ = GetGlobalFunction("OnApplicationPause");
  }

 private:
  std::map<std::string, std::string> files_;
  lua::LuaFunction pause_;
};

class ClientTest : public ::testing::Test {
 protected:
  // With the manual clock time moves by a fixed step per frame, 1/60 s, so the tests can state
  // exact delta times and error counts however slow the machine is.
  ClientTest() {
    engine::EngineOptions options;
    options.persistent_data_path = dir_.path() / "persistent";
    options.installed_data_path = dir_.path() / "installed";
    options.manual_clock = true;
    engine_ = std::make_unique<engine::Engine>(options);
    Probe::calls.clear();
  }
  // Ends the engine while the rest of the fixture still exists. Left to member destruction,
  // object_ would go first, as it is declared after engine_.
  ~ClientTest() override { engine_.reset(); }

  // The start steps run inside AddComponent, so Main has already run, or its failure has been
  // logged, when this returns. A second call in one test replaces object_ with a new host.
  std::shared_ptr<TestClient> Start(const std::string& main) {
    object_ = engine::GameObject::Create("Host");
    return object_->AddComponent<TestClient>(
        std::map<std::string, std::string>{{"Main.lua", main}});
  }

  lua_test::LogCapture log;
  engine_test::TempDir dir_;
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<engine::GameObject> object_;
};

TEST_F(ClientTest, AddingTheComponentRunsTheStepsAndMain) {
  auto client = Start(R"(
    Probe.Note('loaded')
    function Main(...) Probe.Note('main ' .. select('#', ...)) end
  )");
  EXPECT_EQ(client->steps, (std::vector<std::string>{"InitLoader", "OpenLibs", "Bind",
                                                     "LoadLuaFiles", "OnLoadFinished"}));
  // The first note comes from the file's top level, the second from the call of Main; select('#',
  // ...) gives 0 because Main is called without arguments.
  EXPECT_EQ(Probe::calls, (std::vector<std::string>{"loaded", "main 0"}));
  EXPECT_EQ(log.Count("OnApplicationPause is not defined", LogType::Log), 1);
  engine_->RunFrames(3);
  EXPECT_EQ(Probe::calls.size(), 2u) << "Main runs once";
  EXPECT_EQ(log.Count("", LogType::Error), 0);
}

TEST_F(ClientTest, LooperCallsUpdateOnlyWhileTheProgramDefinesIt) {
  auto client = Start(R"(
    frames = 0
    function Main() end
    function Arm()
      function Update(dt)
        frames = frames + 1
        Probe.Note(string.format('%.4f', dt))
        if frames == 2 then Update = nil end
      end
    end
  )");
  // No Update exists yet, so these frames must pass without a call and without an error.
  engine_->RunFrames(3);
  EXPECT_TRUE(Probe::calls.empty());
  client->luaState()->GetFunction("Arm").Call();
  // Update is looked up anew as the frames go by: it is found once Arm has defined it, clears
  // itself on its second call, and the last two of the four frames call nothing. Each dt is 1/60,
  // printed as 0.0167.
  engine_->RunFrames(4);
  EXPECT_EQ(Probe::calls, (std::vector<std::string>{"0.0167", "0.0167"}));
  EXPECT_EQ(log.Count("", LogType::Error), 0);
}

// An Update that raises every frame: the loop goes on; the error is logged
// once in full and then counted, one line a second.
TEST_F(ClientTest, UpdateErrorsAreLoggedOnceThenCountedAndTheLoopGoesOn) {
  Start(
      "calls = 0; function Main() end\n"
      "function Update() calls = calls + 1; error('update broke ' .. calls) end");
  engine_->RunFrames(150);  // 2.5 s on the manual clock
  // One full report at the first error, then one count line for each whole second: 1 + 2 = 3 in
  // 2.5 s.
  EXPECT_EQ(log.Count("update broke", LogType::Error), 3);
  EXPECT_EQ(log.Count("stack traceback:", LogType::Error), 1);
  EXPECT_EQ(log.Count("Main.lua:2: update broke 1\nstack traceback:", LogType::Error), 1);
  // Each count line names the latest one's message.
  int counted = 1;
  for (const auto& line : log.lines) {
    // A count line ends in " (N more)". The last " (" marks where the message stops, and stoi
    // reads the digits after it up to the space. When there is no such ending, the test below
    // skips the line before the position is used.
    const size_t more = line.text.rfind(" (");
    if (line.text.find("update broke") == std::string::npos || !line.text.ends_with(" more)"))
      continue;
    const int n = std::stoi(line.text.substr(more + 2));
    // Starts from 1 for the error logged in full. The script numbers its errors, so the running
    // total must equal the number in the line's message: a first line saying 60 more has to name
    // error 61.
    counted += n;
    EXPECT_EQ(line.text.substr(0, more), "Main.lua:2: update broke " + std::to_string(counted));
  }
  // The ones of the last second wait for their line.
  EXPECT_GT(counted, 100);
  // One error per frame at most, and 150 frames were run.
  EXPECT_LE(counted, 150);
}

TEST_F(ClientTest, AStrictModeProgramRunsUndisturbed) {
  // Reading or writing an undeclared global raises in such a program; the
  // bridge's own lookups must not trip it outside a protected call.
  auto client = Start(R"(
    function Main() Probe.Note('main') end
    setmetatable(_G, {
      __index = function(_, k) error('undeclared global ' .. tostring(k), 2) end,
      __newindex = function(_, k) error('assignment to undeclared global ' .. tostring(k), 2) end,
    })
  )");
  // The script defines neither Update nor OnApplicationPause, so lookups that honoured the
  // metatable would run __index and raise. The metatable is set last in the script, after Main has
  // been assigned.
  engine_->RunFrames(2);
  // Both this name and the table ui needed by the next line are undeclared, so a write that
  // honoured the metatable would raise in __newindex.
  client->luaState()->SetGlobal("late", 1);
  lua::Class<Button>(*client->luaState(), "ui.Widget");
  EXPECT_EQ(Probe::calls, std::vector<std::string>{"main"});
  EXPECT_EQ(log.Count("", LogType::Error), 0);
}

TEST_F(ClientTest, StartFailuresAreLogged) {
  struct Case {
    const char* main;
    const char* logged;
  } cases[] = {
      {"x = 1", "Main.lua defines no global function Main"},
      {"function Main() error('main broke') end", "Main.lua:1: main broke"},
      {"function Main(", "Main.lua:1:"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the count of 1 belongs to this script alone. The unfinished
    // script is matched by its position only, not by the parser's wording.
    log.lines.clear();
    Start(c.main);
    EXPECT_EQ(log.Count(c.logged, LogType::Error), 1) << c.main;
  }
}

TEST_F(ClientTest, EveryUncaughtErrorReachesTheSinkWithItsEntry) {
  std::vector<lua::ScriptError> errors;
  // Declared after errors, which its callback writes to, so the subscription is destroyed first.
  auto subscription =
      lua::ScriptErrorSink::Subscribe([&](const lua::ScriptError& e) { errors.push_back(e); });
  auto client = Start(R"(
    function Main() error('main broke') end
    function Update() error('update broke') end
    function OnLevelWasLoaded(level) error('level ' .. level) end
    local ok = pcall(error, 'caught by the script')
  )");
  engine_->RunFrames(1);
  client->OnLevelWasLoaded(2);
  // A Lua function the shell keeps as a callback (a std::function here).
  lua_State* L = client->luaState()->L();
  lua_getglobal(L, "Update");
  auto callback = lua::Converter<std::function<void()>>::Get(L, -1);
  lua_pop(L, 1);
  ASSERT_TRUE(callback);
  // The value was popped before this call, so callback works without its stack slot. The error
  // ends in the sink under the entry "callback", though the function is the same Update, and is
  // not thrown to this caller.
  callback();

  struct Expected {
    const char* entry;
    const char* message;
  } expected[] = {{"Main", "Main.lua:2: main broke"},
                  {"Update", "Main.lua:3: update broke"},
                  {"OnLevelWasLoaded", "Main.lua:4: level 2"},
                  {"callback", "Main.lua:3: update broke"}};
  ASSERT_EQ(errors.size(), std::size(expected));
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].entry, expected[i].entry) << i;
    EXPECT_EQ(errors[i].message, expected[i].message) << i;
    // A search limited to position 0, so the traceback has to begin with this text.
    EXPECT_EQ(errors[i].traceback.rfind("stack traceback:\n", 0), 0u) << errors[i].traceback;
  }
  EXPECT_NE(errors[1].traceback.find("Main.lua:3: in function"), std::string::npos)
      << errors[1].traceback;
  // The start script's own error comes with the Main entry too.
  errors.clear();
  Start("function Main( end");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].entry, "Main");
}

TEST_F(ClientTest, DestroyedSceneObjectsSaySoInLua) {
  auto client = Start("function Main() end");
  auto target = engine::GameObject::Create("Target");
  client->luaState()->DoString(
      "target = GameObject.Find('Target'); assert(target.name == 'Target')");
  client->luaState()->DoString("GameObject.Destroy(target)");
  target.reset();  // the scene still holds it until the end of the frame
  // Destroy counts for Lua at once: within the same frame a member read fails as it would on nil,
  // although the scene still holds the object.
  std::string error = lua_test::ErrorOf(*client->luaState(), "return target.name");
  EXPECT_NE(error.find("attempt to index name on a nil value"), std::string::npos) << error;
  engine_->RunFrames(1);
  // The frame has ended and the object is gone. Passed as an argument, the stale handle gives a
  // different message, which names the bound function.
  error = lua_test::ErrorOf(*client->luaState(), "GameObject.Destroy(target)");
  EXPECT_NE(error.find("GameObject.Destroy: the object has been destroyed"), std::string::npos)
      << error;
}

TEST_F(ClientTest, DestroyingTheComponentClosesTheState) {
  auto client = Start("function Main() end; function Update() Probe.Note('tick') end");
  engine_->RunFrames(2);
  // Taken while the state is open, to show that a handle outliving the state reports itself
  // absent.
  lua::LuaFunction main_handle = client->luaState()->GetFunction("Update");
  // Destroys the component, not its host. client still owns the C++ object, so luaState() can be
  // asked afterwards.
  engine::GameObject::Destroy(client.get());
  engine_->RunFrames(3);
  EXPECT_EQ(client->luaState(), nullptr);
  EXPECT_FALSE(main_handle.IsPresent());
  // Both ticks come from the frames before the Destroy; the three frames after it add none.
  EXPECT_EQ(Probe::calls.size(), 2u);
}

}  // namespace
