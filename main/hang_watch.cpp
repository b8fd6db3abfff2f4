#include "main/hang_watch.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error_signature.h"
#include "crash/crash_report_symbolizer.h"
#include "crash/error_reports.h"
#include "crash/thread_backtrace.h"
#include "engine/log.h"
#include "lua/lua_api.h"
#include "lua/script_budget.h"
#include "startup/error_reporting.h"

namespace roomshell {

namespace {

constexpr std::chrono::milliseconds kPoll{100};
// How long the stuck thread has to answer each question.
constexpr std::chrono::milliseconds kAnswer{500};

std::chrono::steady_clock::duration Now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

// The Lua stack a visit took, handed from the main thread to the watch.
struct LuaStack {
  std::mutex mutex;
  std::optional<std::string> text;
};

}  // namespace

HangWatch::HangWatch() : main_(pthread_self()), frame_began_(Now()) {
  thread_ = std::thread([this] { Watch(); });
}

HangWatch::~HangWatch() {
  stop_.store(true);
  thread_.join();
}

void HangWatch::FrameBegan() {
  frame_began_.store(Now());
  frame_.fetch_add(1);
}

void HangWatch::Watch() {
  uint64_t reported = 0;
  while (!stop_.load()) {
    std::this_thread::sleep_for(kPoll);
    const uint64_t frame = frame_.load();
    if (frame == reported || Now() - frame_began_.load() < kLimit) continue;
    if (frame_.load() != frame) continue;  // it ended meanwhile
    reported = frame;
    Report();
  }
}

void HangWatch::Report() {
  std::shared_ptr<crash::ErrorReports> reports = ErrorReporting::Reports();
  if (!reports) return;
  const std::vector<uintptr_t> frames = crash::ThreadBacktrace::Capture(main_, kAnswer);
  // Where Lua is, if it runs: the stack is read by the main thread itself.
  auto stack = std::make_shared<LuaStack>();
  lua::ScriptBudget::VisitRunning(this, [stack](lua_State* L) {
    luaL_traceback(L, L, nullptr, 0);
    std::lock_guard lock(stack->mutex);
    stack->text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return false;
  });
  const auto deadline = std::chrono::steady_clock::now() + kAnswer;
  std::string lua_stack;
  while (std::chrono::steady_clock::now() < deadline && !stop_.load()) {
    {
      std::lock_guard lock(stack->mutex);
      if (stack->text) {
        lua_stack = *stack->text;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  lua::ScriptBudget::VisitRunning(this, nullptr);

  crash::ErrorReports::Occurrence hang;
  hang.kind = "hang";
  hang.entry = "frame";
  hang.message = kMessage;
  hang.traceback = lua_stack;
  hang.backtrace = crash::SymbolizeFrames(frames);
  hang.signature =
      common::ErrorSignature::Of(hang.message, lua_stack.empty() ? hang.backtrace : lua_stack);
  reports->Record(hang, ErrorReporting::FrameTime());
  engine::Log::Info(std::string("[HangWatch] ") + kMessage + " (hang report " + hang.signature +
                    ")");
}

}  // namespace roomshell
