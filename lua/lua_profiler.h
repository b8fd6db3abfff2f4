// LuaProfiler: the Lua side of `--profile`. While engine::Profiler records,
// LuaJIT's profiler samples the running state's Lua stack every millisecond
// (line mode) and each sample is added to the profile under the shell's
// open phases ("frame;components;scripts;Update;Main.lua:Update;..."), its
// Lua frames as LuaJIT names them (module:function, outermost first).
//
// LuaJIT keeps one profiler for the process, on one state at a time: the
// newest state started takes it (the game's host is made last), and the
// script budget (lua/script_budget.h) starts it the same way, so that the
// budget's interruption keeps working. A sample that LuaJIT saved up while
// no Lua ran (its timer counts the process's CPU time, the shell's own work
// included) is cut to the time Lua has run since the entry began or the
// last sample was taken. Main thread only.
#pragma once

#include "lua/lua_api.h"

namespace lua {

class LuaProfiler {
 public:
  static constexpr int kIntervalMs = 1;

  // Starts sampling `L` when a profile records; false (nothing done) when
  // none does.
  static bool Start(lua_State* L);
  // Stops LuaJIT's profiler if it runs on `L` (before `L` is closed).
  static void Stop(lua_State* L);

  // Marks a call from the shell into Lua (the bridge's protected call holds
  // one): where the outermost one began, for the samples taken in it.
  class Entry {
   public:
    Entry();
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    bool open_;
  };
};

}  // namespace lua
