/*
 * Fans each message out in a fixed order: the tap, then stderr if the level allows, then the
 * subscribers. The convenience methods all end in Write, which does the first two steps under the
 * state's mutex and calls the subscribers after releasing it, from a snapshot of shared pointers.
 * A per-thread counter marks that a subscriber is running, so what it logs itself stops after
 * stderr and cannot recurse.
 */
#include "engine/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/mutex.h"

namespace engine {

namespace {

struct Subscriber {
  int id;
  std::shared_ptr<const Log::Listener> listener;
};

struct LogState {
  common::Mutex mutex;  // also keeps stderr lines whole
  std::vector<Subscriber> subscribers ROOMSHELL_GUARDED_BY(mutex);
  int next_id ROOMSHELL_GUARDED_BY(mutex) = 1;
  // Level and tap are atomics because their setters and StderrLevel() do not take the mutex.
  std::atomic<LogLevel> level{LogLevel::Info};
  std::atomic<Log::Tap> tap{nullptr};
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: logging may outlive statics
  return *state;
}

// Above zero while this thread is calling subscribers; other threads' messages still reach them
// meanwhile.
thread_local int tl_in_listener = 0;

// Assert and Exception rank as Error, so a threshold of Error lets all three through. Write
// compares the results with >=, which relies on LogLevel being declared in rising order.
LogLevel LevelOf(LogType type) {
  switch (type) {
    case LogType::Log:
      return LogLevel::Info;
    case LogType::Warning:
      return LogLevel::Warning;
    default:
      return LogLevel::Error;
  }
}

const char* Label(LogType type) {
  switch (type) {
    case LogType::Error:
      return "ERROR";
    case LogType::Assert:
      return "ASSERT";
    case LogType::Warning:
      return "WARN";
    case LogType::Log:
      return "INFO";
    case LogType::Exception:
      return "EXCEPTION";
  }
  return "?";
}

void WriteStderr(LogType type, std::string_view text, std::string_view stack_trace) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part below a second: 1234567 ms leaves 567, printed as ".567 ".
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  std::string line;
  // Besides the texts, a line needs 19 characters of stamp, 5 of milliseconds, up to 9 of label, a
  // space and two line feeds, 36 in all, so 48 avoids regrowth.
  line.reserve(text.size() + stack_trace.size() + 48);
  line += stamp;
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d ", static_cast<int>(millis.count()));
  line += ms;
  line += Label(type);
  line += ' ';
  line += text;
  line += '\n';
  if (!stack_trace.empty()) {
    line += stack_trace;
    // A trace may bring its own final line feed; adding another would leave a blank line.
    if (line.back() != '\n') line += '\n';
  }
  // The whole entry goes out in one call, made while Write holds the mutex.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void Log::Info(std::string_view text) { Write(LogType::Log, text); }
void Log::Warning(std::string_view text) { Write(LogType::Warning, text); }
void Log::Error(std::string_view text) { Write(LogType::Error, text); }
void Log::Assert(std::string_view text) { Write(LogType::Assert, text); }

void Log::Exception(const std::exception& e) {
  std::string text = common::ErrorTypeName(e);
  text += ": ";
  text += e.what();
  Write(LogType::Exception, text);
}

void Log::Write(LogType type, std::string_view text, std::string_view stack_trace) {
  auto& state = State();
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    common::MutexLock lock(state.mutex);
    if (Tap tap = state.tap.load(std::memory_order_acquire)) tap(type, text);
    LogLevel threshold = state.level.load(std::memory_order_relaxed);
    // None needs its own test because it is a setting that silences the sink, not a rank a message
    // can have.
    if (threshold != LogLevel::None && LevelOf(type) >= threshold) {
      WriteStderr(type, text, stack_trace);
    }
    if (tl_in_listener > 0) return;
    listeners.reserve(state.subscribers.size());
    // Copying the pointers keeps each listener alive if it is unsubscribed during the calls, and
    // lets a listener subscribe, unsubscribe or log without deadlocking on the mutex. A listener
    // removed after this point still gets this message.
    for (const auto& s : state.subscribers) listeners.push_back(s.listener);
  }
  if (listeners.empty()) return;
  // Listeners take std::string references, so the views are copied once here and shared by all of
  // them.
  const std::string text_copy(text), trace_copy(stack_trace);
  ++tl_in_listener;
  for (const auto& listener : listeners) {
    try {
      (*listener)(text_copy, trace_copy, type);
    } catch (...) {
      // A failing subscriber must not take the logging code down with it.
    }
  }
  --tl_in_listener;
}

int Log::Subscribe(Listener listener) {
  auto& state = State();
  common::MutexLock lock(state.mutex);
  int id = state.next_id++;
  state.subscribers.push_back({id, std::make_shared<const Listener>(std::move(listener))});
  return id;
}

void Log::Unsubscribe(int id) {
  auto& state = State();
  common::MutexLock lock(state.mutex);
  // An unknown or already removed id matches nothing and is ignored.
  std::erase_if(state.subscribers, [id](const Subscriber& s) { return s.id == id; });
}

void Log::SetTap(Tap tap) { State().tap.store(tap, std::memory_order_release); }

void Log::SetStderrLevel(LogLevel level) { State().level.store(level); }
LogLevel Log::StderrLevel() { return State().level.load(); }

// Matching is exact and case-sensitive, and *level is left untouched on failure.
bool Log::ParseLevel(std::string_view text, LogLevel* level) {
  static constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
      {"info", LogLevel::Info},
      {"warning", LogLevel::Warning},
      {"error", LogLevel::Error},
      {"none", LogLevel::None},
  };
  for (const auto& [name, value] : kLevels) {
    if (name == text) {
      *level = value;
      return true;
    }
  }
  return false;
}

}  // namespace engine
