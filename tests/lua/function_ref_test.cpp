// Lua function references and table handles held by C++, shell callbacks
// crossing in both directions, and the value conversions at the boundary.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/encoding.h"
#include "lua/lua_class.h"
#include "lua_test_support.h"

namespace {

using engine::LogType;

// Stands for a shell class that keeps the functions and tables Lua gives it.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Absent until Set is called, and again after Set(nil) or Release.
  lua::LuaFunction callback;
  lua::LuaTable owner;
  // Its second argument is a C++ function, so one call crosses the boundary both ways: the wrapper
  // calls into Lua, and Lua can call back.
  std::function<void(const std::string&, std::function<void()>)> tip;
};

// Registers Listener and leaves one instance in the Lua global listener, which the C++ member of
// the same name shares.
class FunctionRefTest : public lua_test::LuaFixture {
 protected:
  void SetUp() override {
    lua::Class<Listener>(state, "nimbra.host.Listener")
        .Constructor<>()
        .Method("Set", [](Listener& self, lua::LuaFunction f) { self.callback = std::move(f); })
        .Method("Fire",
                [](Listener& self, int code) { return self.callback.Call(self.owner, code); })
        .Method("Release", [](Listener& self) { self.callback.Release(); })
        .Method("Keep",
                [](Listener& self, lua::LuaTable t) {
                  // Stores the handle and also returns it, so a test can check that Lua gets back
                  // the same table and not a copy.
                  self.owner = t;
                  return t;
                })
        .Method(
            "SetTipCallback",
            [](Listener& self, std::function<void(const std::string&, std::function<void()>)> f) {
              self.tip = std::move(f);
            })
        .Static("Size", [](const common::Bytes& b) { return static_cast<int>(b.size()); })
        .Static("Echo", [](const std::string& s) { return s; })
        .Static("Maybe", [](std::optional<std::string> s) { return s.value_or("none"); })
        .Static("Pair", [](int a) { return std::make_tuple(a, std::string("two"), true); })
        .Static("Sum",
                [](const std::vector<int>& v) {
                  int sum = 0;
                  for (int x : v) sum += x;
                  return sum;
                })
        .Static("Parts", [](const std::string& s) {
          return s.empty() ? std::nullopt : std::optional<std::vector<std::string>>({s, s + s});
        });
    state.DoString("listener = nimbra.host.Listener.New()");
    lua_State* L = state.L();
    // Fetches the object the script has just made, so that C++ and Lua work on one Listener. The
    // pop afterwards leaves the stack as it was found.
    lua_getglobal(L, "listener");
    listener = lua::Converter<std::shared_ptr<Listener>>::Get(L, -1);
    lua_pop(L, 1);
  }

  std::shared_ptr<Listener> listener;
};

TEST_F(FunctionRefTest, CallsWithArgumentsAndResults) {
  state.DoString("function add(a, b) return a + b end; function greet(s) return 'hi ' .. s end");
  // Invoke converts the result to the requested type, while Call discards it and only says whether
  // the call succeeded.
  EXPECT_EQ(state.GetFunction("add").Invoke<int>(2, 3), 5);
  EXPECT_EQ(state.GetFunction("greet").Invoke<std::string>(std::string("you")), "hi you");
  EXPECT_TRUE(state.GetFunction("add").Call(1, 2));
}

TEST_F(FunctionRefTest, ErrorsAreLoggedWithTracebackOrThrown) {
  state.DoString("function broken() local t = nil; return t.x end", "@broken.lua");
  lua::LuaFunction broken = state.GetFunction("broken");
  // Call keeps the error away from its caller: it returns false and writes one log entry with
  // message and traceback. Invoke, used below, throws instead.
  EXPECT_FALSE(broken.Call());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].type, LogType::Error);
  EXPECT_NE(log.lines[0].text.find("broken.lua:1: attempt to index local 't'"), std::string::npos);
  EXPECT_NE(log.lines[0].text.find("stack traceback:"), std::string::npos);

  try {
    broken.Invoke<void>();
    FAIL() << "no exception";
  } catch (const lua::LuaException& e) {
    EXPECT_NE(std::string(e.what()).find("broken.lua:1:"), std::string::npos);
    EXPECT_NE(e.traceback().find("broken.lua:1"), std::string::npos);
  }
  state.DoString("function text() return {} end");
  // The function itself succeeds, but a table cannot become a string, and a failed conversion also
  // counts as an error.
  EXPECT_THROW(state.GetFunction("text").Invoke<std::string>(), lua::LuaException);
}

TEST_F(FunctionRefTest, AbsentFunctionsDoNothing) {
  lua::LuaFunction never;
  EXPECT_FALSE(never.IsPresent());
  EXPECT_FALSE(never.Call(1));
  // Calling an absent function through Invoke gives the default value of the result type, here 0,
  // and does not throw.
  EXPECT_EQ(never.Invoke<int>(1), 0);

  state.DoString("calls = 0; function count() calls = calls + 1 end");
  lua::LuaFunction count = state.GetFunction("count");
  // Copies share one reference, so releasing either of them makes both absent.
  lua::LuaFunction copy = count;
  copy.Release();  // releasing one copy releases the reference for all
  EXPECT_FALSE(count.IsPresent());
  EXPECT_FALSE(count.Call());
  EXPECT_EQ(Eval("calls"), "0");
  EXPECT_FALSE(state.GetFunction("not_defined").IsPresent());
  // Absent handles stay silent: not one of the calls and lookups above wrote to the log.
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(FunctionRefTest, FunctionsAndTablesPassedFromLua) {
  state.DoString(R"(
    got = nil
    obj = { name = 'conn' }
    assert(rawequal(listener:Keep(obj), obj))
    listener:Set(function(o, code) got = o.name .. ':' .. code end)
    listener:Fire(7)
  )");
  // Fire passes owner as the first argument, so the callback reads the name from the table given
  // to Keep: conn and 7 give conn:7.
  EXPECT_EQ(Eval("got"), "conn:7");
  EXPECT_EQ(listener->owner.Get<std::string>("name"), "conn");
  // The key exists but holds a string, so asking for an int gives no value instead of an error.
  EXPECT_EQ(listener->owner.Get<int>("name"), std::nullopt);
  listener->owner.Set("count", 3);
  // A write through the handle shows up in the script's own table, since both refer to the same
  // one.
  EXPECT_EQ(Eval("obj.count"), "3");

  state.DoString("listener:Set(nil)");
  EXPECT_FALSE(listener->callback.IsPresent());
  EXPECT_EQ(Eval("listener:Fire(1)"), "false");
}

TEST_F(FunctionRefTest, AFunctionMayReleaseItselfWhileRunning) {
  // Release drops the stored reference in the middle of the call, and the forced collection would
  // then free the function if the running call did not keep it alive. The second Fire finds an
  // absent callback, so calls stays at 1.
  state.DoString(R"(
    calls = 0
    listener:Set(function() calls = calls + 1; listener:Release(); collectgarbage() end)
    listener:Fire(0)
    listener:Fire(0)
  )");
  EXPECT_EQ(Eval("calls"), "1");
}

TEST_F(FunctionRefTest, HandlesOutliveTheirState) {
  auto other = std::make_unique<lua::LuaState>();
  other->DoString("function f() end; t = {}");
  lua::LuaFunction f = other->GetFunction("f");
  lua::LuaTable t = other->GetTable("t");
  // Closes the state while both handles still exist; from here on they must not touch it.
  other.reset();
  EXPECT_FALSE(f.IsPresent());
  EXPECT_FALSE(f.Call());
  EXPECT_FALSE(t.Get<int>("x").has_value());
  // Releasing a handle whose state is gone must do nothing, just as when such a handle goes out of
  // scope.
  f.Release();
}

TEST_F(FunctionRefTest, ShellCallbacksCrossBothWays) {
  // The Lua function is wrapped for the shell; the shell's retry action
  // reaches Lua as a callable value.
  state.DoString(R"(
    tips = {}
    listener:SetTipCallback(function(text, retry) tips[#tips + 1] = text; if #tips == 1 then retry() end end)
  )");
  int retries = 0;
  // The script calls retry only while tips has one entry, so this call raises retries to 1 and the
  // next leaves it there.
  listener->tip("first", [&] { ++retries; });
  listener->tip("second", [&] { ++retries; });
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(Eval("table.concat(tips, ',')"), "first,second");

  state.DoString("listener:SetTipCallback(function(text, retry) retry(1) end)");
  // The action takes no arguments, so retry(1) raises inside Lua. The error is logged and does not
  // come out of tip as a C++ exception.
  listener->tip("x", [] {});
  ASSERT_EQ(log.Count("invalid arguments to bridge.callback: got (number)", LogType::Error), 1);
}

TEST_F(FunctionRefTest, CallbacksFromInsideACoroutineRunOnIt) {
  // Fire is called from inside a coroutine, once before and once after a yield. The first resume
  // must leave 5 in seen and the second 6, so the nested calls may not disturb the suspended
  // coroutine.
  state.DoString(R"(
    seen = nil
    listener:Set(function(_, code) seen = code; return code end)
    local co = coroutine.create(function() listener:Fire(5); coroutine.yield(); listener:Fire(6) end)
    coroutine.resume(co)
    first = seen
    coroutine.resume(co)
  )");
  EXPECT_EQ(Eval("first"), "5");
  EXPECT_EQ(Eval("seen"), "6");
}

TEST_F(FunctionRefTest, ValuesConvertAtTheBoundary) {
  struct Case {
    const char* expression;
    const char* expected;
  } cases[] = {
      {"nimbra.host.Listener.Size('a\\0b\\255')", "4"},  // strings carry bytes
      {"#nimbra.host.Listener.Echo('x\\0y')", "3"},
      {"nimbra.host.Listener.Maybe(nil)", "none"},
      {"nimbra.host.Listener.Maybe('v')", "v"},
      {"select('#', nimbra.host.Listener.Pair(1))", "3"},
      {"select(2, nimbra.host.Listener.Pair(1))", "two"},
      {"nimbra.host.Listener.Sum({1, 2, 3})", "6"},
      {"nimbra.host.Listener.Sum({})", "0"},
      {"table.concat(nimbra.host.Listener.Parts('a'), ',')", "a,aa"},
      {"nimbra.host.Listener.Parts('')", "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;

  // The element is counted as Lua counts, from 1, so the bad second entry is reported as 2.
  EXPECT_NE(
      ErrorOf("nimbra.host.Listener.Sum({1, 'x'})").find("array element 2 has the wrong type"),
      std::string::npos);

  // The leading zero would cut the value to nothing if it crossed as a C string; length 3 and a
  // last byte of 255 show that it did not.
  common::Bytes bytes = {0, 1, 255};
  state.SetGlobal("raw", bytes);
  EXPECT_EQ(Eval("#raw .. ':' .. raw:byte(3)"), "3:255");
}

}  // namespace
