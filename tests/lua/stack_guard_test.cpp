// The stack discipline of the bridge's calls into Lua: every path of every
// call leaves the caller's stack as it found it, and a scope that leaves
// the stack other than it declared stops the process where it happened.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "lua/lua_stack.h"
#include "lua_test_support.h"

namespace {

using lua::detail::StackGuard;

class StackGuardTest : public lua_test::LuaFixture {
 protected:
  // The globals feed the failing paths below: broken raises by indexing nil, table_back returns a
  // table where a string is asked for, and seats is a number that is read as a string. The field
  // rows is absent here, and the case that reads it as absent must stay before the one that sets
  // it.
  void SetUp() override {
    state.DoString(R"(
      function add(a, b) return a + b end
      function broken() local t = nil; return t.x end
      function table_back() return {} end
      settings = { name = "ann", seats = 4 }
    )");
  }
};

TEST_F(StackGuardTest, EveryPathOfACallIntoLuaLeavesTheStackAsItFoundIt) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"a call with a result", [&] { EXPECT_EQ(state.GetFunction("add").Invoke<int>(2, 3), 5); }},
      {"a call without one", [&] { EXPECT_TRUE(state.GetFunction("add").Call(1, 2)); }},
      {"a call that raises, logged", [&] { EXPECT_FALSE(state.GetFunction("broken").Call()); }},
      {"a call that raises, thrown",
       [&] { EXPECT_THROW(state.GetFunction("broken").Invoke<void>(), lua::LuaException); }},
      {"a result of the wrong type",
       [&] {
         EXPECT_THROW(state.GetFunction("table_back").Invoke<std::string>(), lua::LuaException);
       }},
      {"an absent function", [&] { EXPECT_FALSE(state.GetFunction("missing").IsPresent()); }},
      {"a table field",
       [&] { EXPECT_EQ(state.GetTable("settings").Get<std::string>("name"), "ann"); }},
      {"an absent field",
       [&] { EXPECT_EQ(state.GetTable("settings").Get<int>("rows"), std::nullopt); }},
      {"a field of another type",
       [&] { EXPECT_EQ(state.GetTable("settings").Get<std::string>("seats"), std::nullopt); }},
      {"a field set", [&] { state.GetTable("settings").Set("rows", 2); }},
      {"a chunk", [&] { state.DoString("x = 1"); }},
      {"a chunk that raises", [&] { EXPECT_NE(ErrorOf("error('no seats')"), ""); }},
      {"a chunk that does not compile", [&] { EXPECT_NE(ErrorOf("x = = 1"), ""); }},
  };
  lua_State* L = state.L();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker lies under each call because the count alone would miss a call that pops one value
    // too many and pushes another in its place.
    lua_pushliteral(L, "the caller's");
    const int top = lua_gettop(L);
    c.call();
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_STREQ(lua_tostring(L, -1), "the caller's");
    // Drops the marker and anything a failing case left behind, so that the next case starts from
    // an empty stack.
    lua_settop(L, 0);
  }
}

TEST_F(StackGuardTest, AScopeKeepsTheChangeItDeclaresAndAnExceptionPutsTheTopBack) {
  lua_State* L = state.L();
  {
    StackGuard guard(L, 1);
    lua_pushinteger(L, 7);
  }
  ASSERT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  try {
    // The 7 from the scope above is still there, so the top is 1 on entry and 3 at the throw.
    // Unwinding puts it back to 1, not to the 2 that the declared change would give on a normal
    // exit.
    StackGuard guard(L, 1);
    lua_pushinteger(L, 8);
    lua_pushinteger(L, 9);
    throw std::runtime_error("a value of the wrong type");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lua_gettop(L), 1);
}

TEST_F(StackGuardTest, AScopeThatLeavesTheStackUnbalancedStopsWhereItHappened) {
  // Without the checks an unbalanced scope does not stop the process, and the death tests below
  // would fail.
  if (!lua::detail::kStackChecks) GTEST_SKIP() << "a build without the stack checks";
  // In this style the child process runs the test binary anew up to the death test instead of
  // going on from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lua_State* L = state.L();
  // The statement runs in the child process, so the stray nil never lands on this process's stack.
  // A guard given no count expects a change of zero.
  EXPECT_DEATH(
      {
        StackGuard guard(L);
        lua_pushnil(L);
      },
      "lua stack: .*stack_guard_test\\.cpp:[0-9]+ left the stack \\+1 where \\+0 was expected");
  // Leaving fewer values than declared stops the process too: the change must match exactly, not
  // merely stay within a limit.
  EXPECT_DEATH(
      {
        StackGuard guard(L, 2);
        lua_pushnil(L);
      },
      "left the stack \\+1 where \\+2 was expected");
}

}  // namespace
