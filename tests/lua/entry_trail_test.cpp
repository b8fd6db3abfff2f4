// The bridge's trail of entries into Lua and calls back into the shell, as
// a crash report lists it: read from a bound function (the state at rest,
// its frames walked), from a plain C function (Lua running: entries only),
// and from the crash reporter's signal handler in a child that really dies
// inside a bound method.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/atomic_file.h"
#include "crash/crash_reporter.h"
#include "lua/entry_trail.h"
#include "lua/lua_class.h"
#include "lua/script_error_sink.h"
#include "lua_test_support.h"

namespace {

namespace fs = std::filesystem;

// Filled from inside a bound function while Lua is on the stack, and read by the test once the
// call has returned.
std::string trail_seen;

// Clears first, so only the latest snapshot remains. The receiver captures nothing and gets its
// target as a void pointer; the crash test uses the same form with the report writer as target.
void Snapshot() {
  trail_seen.clear();
  lua::EntryTrail::Write(
      [](void* to, const char* text, size_t n) { static_cast<std::string*>(to)->append(text, n); },
      &trail_seen);
}

struct Table {};

[[gnu::noinline]] void Fault() {
  // An address in the first page, which is not mapped, so the store raises SIGSEGV. The volatile
  // qualifiers keep the compiler from dropping the store or reasoning from the constant.
  volatile uintptr_t where = 16;
  *reinterpret_cast<volatile int*>(where) = 1;
}

// Two Lua functions deep, then into the shell; no tail calls, so that every
// frame stays on the stack.
constexpr const char* kGame =
    "local function Fire(n)\n"        // 1
    "  local r = Table.Snap(n)\n"     // 2
    "  return r\n"                    // 3
    "end\n"                           // 4
    "function Click()\n"              // 5
    "  local r = Fire(1)\n"           // 6
    "  return r\n"                    // 7
    "end\n"                           // 8
    "function Again(f)\n"             // 9
    "  local r = Table.Call(f)\n"     // 10
    "  return r\n"                    // 11
    "end\n"                           // 12
    "function Plain()\n"              // 13
    "  local r = plain_snapshot()\n"  // 14
    "  return r\n"                    // 15
    "end\n"                           // 16
    "function Crash()\n"              // 17
    "  local r = Table.Fault()\n"     // 18
    "  return r\n"                    // 19
    "end\n";                          // 20

class EntryTrailTest : public lua_test::LuaFixture {
 protected:
  // Snap, Call and Fault go through the class binding, which notes each call into the shell on the
  // trail. plain_snapshot is registered through the bare Lua API and leaves no such note, so the
  // trail takes Lua to be still running.
  void SetUp() override {
    lua::Class<Table>(state, "Table")
        .Static("Snap", [](int) { Snapshot(); })
        .Static("Call", [](const lua::LuaFunction& f) { f.Invoke<void>(); })
        .Static("Fault", [] { Fault(); });
    lua_register(state.L(), "plain_snapshot", [](lua_State*) {
      Snapshot();
      return 0;
    });
    // The leading @ makes Lua treat the chunk name as a file name, so positions read
    // lua/Game.lua:2. The numbers beside kGame are the ones the tests expect.
    state.DoString(kGame, "@lua/Game.lua");
  }

  // The entry object has to live through the Invoke, as it supplies the "UI handler" label.
  void CallAsUiHandler(const char* name) {
    lua::ScriptEntry entry(lua::ScriptEntry::kUiHandler);
    state.GetFunction(name).Invoke<void>();
  }
};

TEST_F(EntryTrailTest, FromAShellCallTheLuaFramesAreWalked) {
  CallAsUiHandler("Click");
  EXPECT_EQ(trail_seen,
            "#0 [C] in function 'Snap'\n"
            "#1 lua/Game.lua:2 in function 'Fire'\n"
            "#2 lua/Game.lua:6 in function <lua/Game.lua:5>\n"
            "called the shell: Snap\n"
            "entry UI handler: function <lua/Game.lua:5>\n");
}

TEST_F(EntryTrailTest, NestedEntriesAndCallsAreListedInnermostFirst) {
  lua_State* L = state.L();
  lua_getglobal(L, "Click");
  const lua::LuaFunction click(L, -1);
  lua_pop(L, 1);
  // Covers both entries below. The inner one, made when Call invokes click, opens no label of its
  // own and is reported as a timer too.
  lua::ScriptEntry entry(lua::ScriptEntry::kTimer);
  state.GetFunction("Again").Invoke<void>(click);
  EXPECT_NE(trail_seen.find("#1 lua/Game.lua:2 in function 'Fire'\n"), std::string::npos)
      << trail_seen;
  EXPECT_NE(trail_seen.find("lua/Game.lua:10 in function <lua/Game.lua:9>\n"), std::string::npos)
      << trail_seen;
  // One search for all four lines, so they must be adjacent and in this order: Again called Call,
  // which entered Click, which led to Snap.
  EXPECT_NE(trail_seen.find("called the shell: Snap\n"
                            "entry timer: function <lua/Game.lua:5>\n"
                            "called the shell: Call\n"
                            "entry timer: function <lua/Game.lua:9>\n"),
            std::string::npos)
      << trail_seen;
}

TEST_F(EntryTrailTest, WhileLuaRunsOnlyTheEntriesAreListed) {
  CallAsUiHandler("Plain");
  EXPECT_EQ(trail_seen,
            "(Lua code was running: the VM's frames are not read while it runs)\n"
            "entry UI handler: function <lua/Game.lua:13>\n");
  // And outside every entry, nothing.
  Snapshot();
  EXPECT_EQ(trail_seen, "(no Lua running on this thread)\n");
}

TEST_F(EntryTrailTest, InternedTextsAreKeptOnce) {
  const char* a = lua::EntryTrail::Intern("function <lua/Game.lua:5>");
  // A separate buffer with equal text, so equal pointers show that texts are matched by content,
  // not by address.
  char same[64];
  std::snprintf(same, sizeof same, "function <lua/Game.lua:%d>", 5);
  const char* b = lua::EntryTrail::Intern(same);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "function <lua/Game.lua:5>");
}

TEST_F(EntryTrailTest, ACrashInsideAShellCallReportsTheLuaStack) {
  engine_test::TempDir dir;
  // Empties the stdio buffers before the fork; otherwise parent and child could each write out the
  // same pending text.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Installed in the child only, so the signal handling of the test process stays as it was.
    crash::CrashReporter::Install(dir.path());
    // Runs while the report is being written and hands each piece straight to the writer, without
    // building a string in between.
    crash::CrashReporter::AddSection("lua stack", [](crash::CrashReporter::Writer& out) {
      lua::EntryTrail::Write(
          [](void* to, const char* text, size_t n) {
            static_cast<crash::CrashReporter::Writer*>(to)->Put(text, n);
          },
          &out);
    });
    // Should not return. If it does, _exit ends the child without running the rest of the tests,
    // and WIFSIGNALED fails in the parent.
    CallAsUiHandler("Crash");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The reporter must still let the process die of the original signal after writing its report.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string report;
  // If no report was written, the text stays empty and the searches below fail.
  for (const auto& entry : fs::directory_iterator(dir.path() / "crash")) {
    report = common::ReadFile(entry.path());
  }
  EXPECT_NE(report.find("\nlua stack:\n"
                        "#0 [C] in function 'Fault'\n"
                        "#1 lua/Game.lua:18 in function <lua/Game.lua:17>\n"
                        "called the shell: Fault\n"
                        "entry UI handler: function <lua/Game.lua:17>\n"
                        "backtrace ("),
            std::string::npos)
      << report;
  // Shows that writing went on past the Lua section and reached the end.
  EXPECT_NE(report.find("\nend of report\n"), std::string::npos) << report;
}

}  // namespace
