#include "lua/lua_profiler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "engine/profiler.h"
#include "lua/script_error_sink.h"

namespace lua {

namespace {

struct Sampling {
  lua_State* state = nullptr;  // the state LuaJIT's profiler runs on for us
  int depth = 0;               // nested calls from the shell into Lua
  // When the outermost entry began or the last sample was counted: what a
  // sample may stand for.
  engine::Profiler::Clock::time_point since{};
};

Sampling& TheSampling() {
  static Sampling sampling;
  return sampling;
}

void OnSample(void*, lua_State* L, int samples, int /*vmstate*/) {
  Sampling& s = TheSampling();
  if (!engine::Profiler::active() || samples <= 0) return;
  const auto now = engine::Profiler::Now();
  const double ran = std::chrono::duration<double, std::milli>(now - s.since).count();
  s.since = now;
  const int counted =
      std::clamp(static_cast<int>(std::ceil(ran / LuaProfiler::kIntervalMs)), 1, samples);
  size_t length = 0;
  const char* frames = luaJIT_profile_dumpstack(L, "pFZ;", -64, &length);
  std::string stack = engine::Profiler::OpenStack();
  if (frames != nullptr && length > 0) {
    if (!stack.empty()) stack += ';';
    stack.append(frames, length);
  }
  engine::Profiler::AddSample(stack, counted * LuaProfiler::kIntervalMs);
}

}  // namespace

bool LuaProfiler::Start(lua_State* L) {
  if (!engine::Profiler::active()) return false;
  Sampling& s = TheSampling();
  // Started once a state: LuaJIT's start stops a running profile after it
  // has read the mode, which leaves compiled code without its checks.
  if (s.state == L) return true;
  // Another state's profiling ends: LuaJIT profiles one state at a time.
  if (s.state != nullptr && s.state != L) luaJIT_profile_stop(s.state);
  const std::string mode = "li" + std::to_string(kIntervalMs);
  luaJIT_profile_start(L, mode.c_str(), OnSample, nullptr);
  s.state = L;
  return true;
}

void LuaProfiler::Stop(lua_State* L) {
  Sampling& s = TheSampling();
  if (s.state != L) return;
  luaJIT_profile_stop(L);
  s.state = nullptr;
}

LuaProfiler::Entry::Entry() : open_(engine::Profiler::active()) {
  if (!open_) return;
  Sampling& s = TheSampling();
  if (s.depth++ == 0) s.since = engine::Profiler::Now();
}

LuaProfiler::Entry::~Entry() {
  if (open_) --TheSampling().depth;
}

}  // namespace lua
