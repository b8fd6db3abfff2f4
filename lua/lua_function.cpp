/*
 * Implements registry-backed handles to Lua values and the protected call that reports script
 * errors to C++. Copies of a LuaRef share one Record, which checks the state anchor before it
 * touches the registry, so a handle may outlive its state. For a call, PushTracebackHandler goes
 * first, then the function and its arguments; ProtectedCall runs them and turns a Lua error into a
 * LuaException.
 */
#include "lua/lua_function.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/profiler.h"
#include "lua/entry_trail.h"
#include "lua/lua_logger.h"
#include "lua/lua_profiler.h"
#include "lua/lua_state.h"
#include "lua/script_budget.h"
#include "lua/script_error_sink.h"

namespace lua {

struct LuaRef::Record {
  std::shared_ptr<detail::StateAnchor> anchor;
  int ref = LUA_NOREF;
  const char* description = nullptr;  // interned (entry_trail.h)

  bool Present() const { return ref != LUA_NOREF && anchor && anchor->main != nullptr; }
  void Unref() {
    if (Present()) luaL_unref(anchor->main, LUA_REGISTRYINDEX, ref);
    // Clearing ref makes a second Unref do nothing, so the destructor after Release cannot free a
    // slot that luaL_ref has since given to another value.
    ref = LUA_NOREF;
  }
  ~Record() { Unref(); }
};

LuaRef::LuaRef(lua_State* L, int index) {
  LuaState* state = LuaState::From(L);
  if (state == nullptr) return;
  auto record = std::make_shared<Record>();
  record->anchor = state->anchor();
  // luaL_ref pops what it stores, so a copy is pushed to leave the caller's stack unchanged.
  lua_pushvalue(L, index);
  record->ref = luaL_ref(L, LUA_REGISTRYINDEX);
  record_ = std::move(record);
}

bool LuaRef::IsPresent() const { return record_ && record_->Present(); }

void LuaRef::Release() {
  if (record_) record_->Unref();
}

bool LuaRef::Push(lua_State* L) const {
  if (!IsPresent()) {
    lua_pushnil(L);
    return false;
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, record_->ref);
  return true;
}

const char* LuaRef::Describe(lua_State* L) const {
  if (!record_) return nullptr;
  if (record_->description == nullptr) record_->description = EntryTrail::Describe(L);
  return record_->description;
}

lua_State* LuaRef::thread() const { return IsPresent() ? record_->anchor->thread() : nullptr; }

bool LuaRef::InsideCallFromLua() const {
  return IsPresent() && record_->anchor->current != nullptr;
}

namespace detail {

namespace {

constexpr std::string_view kTracebackMark = "\nstack traceback:";

int Traceback(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) {
    // An error value that is not a string: describe it the way tostring would.
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    lua_replace(L, 1);
  }
  // Level 1 leaves this handler itself out of the trace.
  luaL_traceback(L, L, lua_tostring(L, 1), 1);
  return 1;
}

}  // namespace

void StackCheckFailed(const char* file, int line, int expected, int found) {
  std::fprintf(stderr, "lua stack: %s:%d left the stack %+d where %+d was expected\n", file, line,
               found, expected);
  std::abort();
}

int PushTracebackHandler(lua_State* L) {
  lua_pushcfunction(L, Traceback);
  return lua_gettop(L);
}

void ProtectedCall(lua_State* L, int nargs, int nresults, int handler, const char* entry_name,
                   const char* function) {
  int status = 0;
  {
    // These entries cover just the call: the block closes them before the error is read and
    // thrown.
    EntryTrail::Entry trail(L, entry_name, function);
    engine::ProfilePhase scripts(engine::ProfilePhase::kScripts);
    engine::ProfilePhase named(entry_name != nullptr ? entry_name : ScriptEntry::Current());
    LuaProfiler::Entry profiled;
    ScriptBudget::Entry entry;
    status = lua_pcall(L, nargs, nresults, handler);
  }
  if (status == 0) return;
  size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  std::string text =
      s != nullptr ? std::string(s, n) : std::string("(error object is not a string)");
  std::string traceback;
  // Splits at the first mark: for "x:5: boom\nstack traceback:..." mark is 9, so text becomes
  // "x:5: boom" and traceback starts at "stack traceback:", past the newline. Without a mark the
  // whole text is the message and traceback stays empty.
  if (size_t mark = text.find(kTracebackMark); mark != std::string::npos) {
    traceback = text.substr(mark + 1);
    text.resize(mark);
  }
  lua_pop(L, 1);  // the error value: the handler is left, as after a call
  throw LuaException(text, traceback);
}

}  // namespace detail
}  // namespace lua
