// Any bytes either decode as a test.Record (or a proto2 test.legacy.Player:
// the first input byte picks the type, odd for the proto2 one, and the rest
// is the message) or raise "pb.decode: ..."; a decoded table encodes again without error,
// and from there encoding and decoding is a fixed point: the codec accepts
// everything it produces and loses nothing of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/atomic_file.h"
#include "lua/lua_state.h"
#include "lua/native_libs.h"

namespace {

constexpr const char* kCheck = R"(
  local pb, bytes, type = require 'pb', ...
  local ok, t = pcall(pb.decode, type, bytes)
  if not ok then
    if not tostring(t):find('^pb.decode: ') then return 'bad error: ' .. tostring(t) end
    return nil
  end
  local first = pb.encode(type, t)
  local again = pb.encode(type, pb.decode(type, first))
  if again ~= first then return 'not a fixed point' end
  return nil
)";

lua::LuaState& State() {
  static std::unique_ptr<lua::LuaState> state = [] {
    auto s = std::make_unique<lua::LuaState>();
    lua::OpenStandardNativeLibs(*s);
    const std::string schema = common::ReadFile(ROOMSHELL_PB_FUZZ_SCHEMA);
    lua_State* L = s->L();
    lua_pushlstring(L, schema.data(), schema.size());
    lua_setglobal(L, "schema");
    s->DoString("assert(require('pb').load(schema))");
    return s;
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = State().L();
  const int top = lua_gettop(L);
  if (luaL_loadstring(L, kCheck) != 0) std::abort();
  if (size == 0) return 0;
  lua_pushlstring(L, reinterpret_cast<const char*>(data) + 1, size - 1);
  lua_pushstring(L, data[0] % 2 == 1 ? "test.legacy.Player" : "test.Record");
  if (lua_pcall(L, 2, 1, 0) != 0 || !lua_isnil(L, -1)) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
  lua_settop(L, top);
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
