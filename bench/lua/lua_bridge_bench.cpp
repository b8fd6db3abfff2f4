// Crossing the Lua bridge: a Lua call into a bound C++ method (and a static
// function and a property read, for comparison) and a C++ call of a Lua
// function reference. Lua-side loops run kCallsPerIteration calls per
// iteration; the "per_call" counter is the time of one crossing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lua/lua_class.h"
#include "lua/lua_state.h"

namespace {

constexpr int kCallsPerIteration = 1000;

class Session : public std::enable_shared_from_this<Session> {
 public:
  int Send(const std::string& cmd, int code) {
    return static_cast<int>(cmd.size()) + code + ++sent_;
  }
  int sent() const { return sent_; }
  static int Add(int a, int b) { return a + b; }

 private:
  int sent_ = 0;
};

void Bind(lua::LuaState& state) {
  lua::Class<Session>(state, "nimbra.host.Session")
      .Constructor<>()
      .Method("Send", &Session::Send)
      .Static("Add", &Session::Add)
      .ReadOnly("sent", &Session::sent);
}

void PerCall(benchmark::State& state, int calls_per_iteration) {
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * calls_per_iteration,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Gives the state the benchmark's argument as its script budget (seconds,
// 0: none) and runs `code` in it.
void Prepare(lua::LuaState& lua_state, const benchmark::State& state, const char* code) {
  lua_state.SetScriptBudget(static_cast<double>(state.range(0)));
  lua_state.DoString(code);
}

void RunLuaLoop(benchmark::State& state, const char* body) {
  lua::LuaState lua_state;
  Bind(lua_state);
  lua_state.DoString(std::string("s = nimbra.host.Session.New()\n"
                                 "function run(n) local s, Session, Send = s, nimbra.host.Session, "
                                 "s.Send; for i = 1, n do ") +
                     body + " end end");
  lua::LuaFunction run = lua_state.GetFunction("run");
  for (auto _ : state) run.Invoke<void>(kCallsPerIteration);
  PerCall(state, kCallsPerIteration);
}

void BM_LuaCallsBoundMethod(benchmark::State& state) { RunLuaLoop(state, "s:Send('login', i)"); }
BENCHMARK(BM_LuaCallsBoundMethod);

// The same call with the method looked up once: the difference is the
// member lookup through the instance's __index.
void BM_LuaCallsBoundMethodLookedUpOnce(benchmark::State& state) {
  RunLuaLoop(state, "Send(s, 'login', i)");
}
BENCHMARK(BM_LuaCallsBoundMethodLookedUpOnce);

void BM_LuaCallsStaticFunction(benchmark::State& state) { RunLuaLoop(state, "Session.Add(i, 1)"); }
BENCHMARK(BM_LuaCallsStaticFunction);

void BM_LuaReadsProperty(benchmark::State& state) { RunLuaLoop(state, "local _ = s.sent"); }
BENCHMARK(BM_LuaReadsProperty);

void BM_LuaEmptyLoop(benchmark::State& state) { RunLuaLoop(state, "local _ = i"); }
BENCHMARK(BM_LuaEmptyLoop);

// A loop the JIT compiles, without and with the script budget (whose
// profiler mode adds a check to every compiled trace).
void BM_LuaCompiledLoop(benchmark::State& state) {
  lua::LuaState lua_state;
  Prepare(lua_state, state,
          "function run(n) local x = 0; for i = 1, n do x = x + i % 7 end; return x end");
  lua::LuaFunction run = lua_state.GetFunction("run");
  for (auto _ : state) benchmark::DoNotOptimize(run.Invoke<double>(kCallsPerIteration));
  PerCall(state, kCallsPerIteration);
}
BENCHMARK(BM_LuaCompiledLoop)->Arg(0)->Arg(5);

// The argument is the script budget in seconds (0: none), to show what the
// budget's bookkeeping adds to an entry into Lua.
void BM_CppCallsLuaFunction(benchmark::State& state) {
  lua::LuaState lua_state;
  Prepare(lua_state, state,
          "obj = {}; count = 0; function listener(o, cmd, code) count = count + code end");
  lua::LuaFunction listener = lua_state.GetFunction("listener");
  lua::LuaTable obj = lua_state.GetTable("obj");
  const std::string cmd = "login";
  for (auto _ : state) benchmark::DoNotOptimize(listener.Call(obj, cmd, 1));
  PerCall(state, 1);
}
BENCHMARK(BM_CppCallsLuaFunction)->Arg(0)->Arg(5);

void BM_CppInvokesLuaFunctionForResult(benchmark::State& state) {
  lua::LuaState lua_state;
  lua_state.DoString("function add(a, b) return a + b end");
  lua::LuaFunction add = lua_state.GetFunction("add");
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(add.Invoke<int>(++i, 1));
  PerCall(state, 1);
}
BENCHMARK(BM_CppInvokesLuaFunctionForResult);

}  // namespace

BENCHMARK_MAIN();
