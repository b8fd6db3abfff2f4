/*
 * Calls the script's global Update once per frame, looking it up anew each time so that a
 * redefinition takes effect on the next frame.
 */
#include "lua/lua_looper.h"

#include "engine/time.h"
#include "lua/entry_trail.h"
#include "lua/lua_stack.h"
#include "lua/script_error_sink.h"

namespace lua {

void LuaLooper::Update() {
  std::shared_ptr<engine::Component> host = host_.lock();
  std::shared_ptr<LuaState> state = state_.lock();
  // The locked pointers last until return, so the state stays open even if the script destroys the
  // host during the call.
  if (!host || host->IsDestroyed() || !state) return;
  ScriptErrorSink::FlushRepeats();
  lua_State* L = state->L();
  detail::StackGuard guard(L);
  int handler = detail::PushTracebackHandler(L);
  detail::RawGetField(L, LUA_GLOBALSINDEX, "Update");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);  // the value and the handler
    return;
  }
  const char* function = EntryTrail::Describe(L);
  lua_pushnumber(L, engine::Time::deltaTime());
  ScriptEntry entry(ScriptEntry::kUpdate);
  try {
    detail::ProtectedCall(L, 1, 0, handler, ScriptEntry::kUpdate, function);
  } catch (const LuaException& e) {
    ScriptErrorSink::Report(e, ScriptEntry::kUpdate);
  }
  // ProtectedCall leaves just the handler on success and on error, so one pop serves both.
  lua_pop(L, 1);  // the handler
}

}  // namespace lua
