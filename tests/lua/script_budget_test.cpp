// The script budget: a stuck entry ends with the budget's error wherever
// its loop runs (compiled by the JIT, in a coroutine, under pcall), and the
// entries after it run as before.
#include "lua/script_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lua/script_error_sink.h"
#include "lua_test_support.h"

namespace {

class ScriptBudgetTest : public lua_test::LuaFixture {
 protected:
  ScriptBudgetTest() { state.SetScriptBudget(0.2); }
};

// Asks to quit every 20 ms while it lives, as the quit guard would: a
// request that comes while no entry runs interrupts nothing.
class Quitter {
 public:
  Quitter()
      : thread_([this] {
          while (!stop_.load()) {
            lua::ScriptBudget::InterruptRunning();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Quitter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ScriptBudgetTest, AStuckLoopEndsWithTheBudgetsError) {
  const char* cases[] = {
      // A loop the JIT compiles into a trace that never leaves it.
      "while true do end",
      "local x = 0; for i = 1, 1e300 do x = x + i % 7 end",
      // Loops in a coroutine, and under pcall and xpcall.
      "local co = coroutine.create(function() while true do end end); coroutine.resume(co)",
      "coroutine.wrap(function() local n = 0; while true do n = n + 1 end end)()",
      "while true do pcall(function() while true do end end) end",
      "while true do xpcall(function() while true do end end, function(e) return e end) end",
      // Back and forth between Lua and the shell.
      "while true do tostring(1) end",
  };
  for (const char* code : cases) {
    std::string error = ErrorOf(code);
    EXPECT_NE(error.find("script ran for more than 0.2 s"), std::string::npos)
        << code << ": " << error;
    // The next entry runs undisturbed, loops included.
    EXPECT_EQ(ErrorOf("local n = 0; for i = 1, 1e5 do n = n + i end; done = n"), "") << code;
    EXPECT_EQ(Eval("done"), "5000050000");
  }
}

TEST_F(ScriptBudgetTest, TheErrorCarriesTheTracebackOfTheLoop) {
  state.DoString("function Spin() while true do end end", "@spin.lua");
  try {
    state.GetFunction("Spin").Invoke();
    FAIL() << "the loop was not interrupted";
  } catch (const lua::LuaException& e) {
    EXPECT_EQ(std::string(e.what()), "spin.lua:1: script ran for more than 0.2 s");
    EXPECT_NE(e.traceback().find("spin.lua:1: in function"), std::string::npos) << e.traceback();
  }
}

TEST_F(ScriptBudgetTest, QuittingInterruptsTheRunningEntryOnly) {
  state.SetScriptBudget(60);
  std::string error;
  {
    Quitter quitter;
    error = ErrorOf("while true do end");
  }
  // The watchdog sees the last requests while nothing runs (two ticks).
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_NE(error.find(lua::ScriptBudget::kQuitMessage), std::string::npos) << error;
  // What the program does on its way out still runs.
  EXPECT_EQ(ErrorOf("local n = 0; for i = 1, 1e5 do n = n + i end; done = n"), "");
  EXPECT_EQ(Eval("done"), "5000050000");
}

// A visitor runs inside the stuck entry, where it can read the Lua stack;
// one that answers false leaves the entry running, one that answers true
// ends it as quitting does.
TEST_F(ScriptBudgetTest, AVisitorRunsInsideTheRunningEntry) {
  state.SetScriptBudget(60);
  state.DoString("function Spin() local n = 0; while true do n = n + 1 end end", "@spin.lua");
  std::atomic<int> visits{0};
  std::atomic<bool> ended{false};
  std::string stack;
  // Asked again and again, as a program asks while a frame is held: a
  // request that comes while no entry runs visits nothing. (The loops are
  // bounded by the entry's end, and by a minute against a hang.)
  std::thread visitor([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (visits.load() == 0 && !ended.load() && std::chrono::steady_clock::now() < deadline) {
      lua::ScriptBudget::VisitRunning(&stack, [&](lua_State* L) {
        luaL_traceback(L, L, nullptr, 0);
        stack = lua_tostring(L, -1);
        lua_pop(L, 1);
        ++visits;
        return false;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lua::ScriptBudget::VisitRunning(&stack, nullptr);
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
      lua::ScriptBudget::VisitRunning(&visits, [&](lua_State*) {
        ++visits;
        return true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string error = ErrorOf("Spin()");
  ended.store(true);
  visitor.join();
  lua::ScriptBudget::VisitRunning(&visits, nullptr);
  EXPECT_GE(visits.load(), 2);
  EXPECT_NE(stack.find("spin.lua:1: in function 'Spin'"), std::string::npos) << stack;
  EXPECT_NE(error.find(lua::ScriptBudget::kQuitMessage), std::string::npos) << error;
  EXPECT_EQ(ErrorOf("local n = 0; for i = 1, 1e5 do n = n + i end; done = n"), "");
}

// What the script error sink passes on says why the entry ended: the
// budget (with where the thread was), quitting, or the script's own error.
TEST_F(ScriptBudgetTest, TheSinkTellsWhatEndedTheEntry) {
  std::vector<lua::ScriptError> seen;
  auto watch =
      lua::ScriptErrorSink::Subscribe([&](const lua::ScriptError& e) { seen.push_back(e); });
  state.DoString(
      "function Spin() while true do pcall(function() while true do end end) end end\n"
      "function Boom() error('boom') end",
      "@spin.lua");
  state.GetFunction("Spin").Call();
  state.GetFunction("Boom").Call();
  state.SetScriptBudget(60);
  {
    Quitter quitter;
    state.GetFunction("Spin").Call();
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].cause, lua::ScriptError::Cause::kBudget);
  EXPECT_GT(seen[0].native_frames.size(), 2u);
  EXPECT_NE(seen[0].message.find("script ran for more than 0.2 s"), std::string::npos);
  EXPECT_EQ(seen[1].cause, lua::ScriptError::Cause::kScript);
  EXPECT_TRUE(seen[1].native_frames.empty());
  EXPECT_EQ(seen[1].message, "spin.lua:2: boom");
  EXPECT_EQ(seen[2].cause, lua::ScriptError::Cause::kQuit);
  for (const lua::ScriptError& e : seen) EXPECT_EQ(e.signature.size(), 16u) << e.message;
}

TEST_F(ScriptBudgetTest, StatesMayEndInAnyOrder) {
  // Two more states with budgets of their own, the older one closed first:
  // neither may leave the thread pointing at a budget that has gone (the
  // sanitizer build sees a stale one in the entries below). The JIT's
  // interrupt serves one state of the process at a time (the fixture's
  // here), so the others' loops run interpreted.
  {
    auto first = std::make_unique<lua::LuaState>();
    first->SetScriptBudget(0.2);
    auto second = std::make_unique<lua::LuaState>();
    second->SetScriptBudget(0.2);
    first.reset();
    EXPECT_NE(lua_test::ErrorOf(*second, "jit.off(); while true do end").find("more than 0.2 s"),
              std::string::npos);
    second.reset();
  }
  // The fixture's state, the oldest, still has its budget, and a state
  // without one runs as long as it likes.
  EXPECT_NE(ErrorOf("while true do end").find("script ran for more than 0.2 s"), std::string::npos);
  state.SetScriptBudget(0);
  lua::LuaState plain;
  EXPECT_EQ(lua_test::ErrorOf(plain, "local t = os.clock(); while os.clock() - t < 0.3 do end"),
            "");
}

TEST_F(ScriptBudgetTest, WithoutABudgetNothingIsInterrupted) {
  state.SetScriptBudget(0);
  EXPECT_EQ(state.script_budget(), 0);
  // Runs for longer than the budget would have allowed.
  EXPECT_EQ(ErrorOf("local t = os.clock(); while os.clock() - t < 0.3 do end"), "");
}

}  // namespace
