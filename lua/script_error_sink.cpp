/*
 * Turns uncaught Lua errors into log lines and observer calls. An error given as a LuaException
 * first gets an entry name and a cause, then joins the common path: it is logged in full if its
 * signature is new, otherwise counted, and then passed to the observers. The counts and the
 * observer list are process-wide, each under its own mutex, and neither mutex is held while
 * logging or while an observer runs. Counts are written out by a later repeat or by FlushRepeats.
 * Open ScriptEntry scopes form a per-thread chain that supplies the entry name.
 */
#include "lua/script_error_sink.h"

#include <chrono>
#include <exception>
#include <unordered_map>
#include <vector>

#include "common/error_signature.h"
#include "common/mutex.h"
#include "engine/engine.h"
#include "engine/time.h"
#include "lua/lua_logger.h"
#include "lua/script_budget.h"

namespace lua {

namespace {

// Ids start at 1 because a Subscription with id 0 holds nothing. Observers are held by shared_ptr
// so that the copy Report calls from keeps one alive even if its subscription ends during the
// call.
struct Observers {
  common::Mutex mutex;
  unsigned long next_id ROOMSHELL_GUARDED_BY(mutex) = 1;
  std::vector<std::pair<unsigned long, std::shared_ptr<ScriptErrorSink::Observer>>> list
      ROOMSHELL_GUARDED_BY(mutex);
};

Observers& TheObservers() {
  static Observers observers;
  return observers;
}

thread_local ScriptEntry* innermost_entry = nullptr;

// How often a repeated error's count is logged.
constexpr double kRepeatLineSeconds = 1;
// Errors remembered as logged; beyond it those without a count waiting go.
constexpr size_t kRememberedErrors = 1000;

// `waiting` goes up when an entry's `more` leaves 0 and down just before CountLine clears it. Code
// that changes one must change the other, since FlushRepeats trusts `waiting` to skip its scan.
struct Repeats {
  struct Seen {
    double last_line = 0;  // when its last line was logged
    uint64_t more = 0;     // counted since
    std::string message;   // the latest one's
  };
  common::Mutex mutex;
  std::unordered_map<std::string, Seen> seen ROOMSHELL_GUARDED_BY(mutex);
  size_t waiting ROOMSHELL_GUARDED_BY(mutex) = 0;  // entries with more > 0
};

Repeats& TheRepeats() {
  static Repeats repeats;
  return repeats;
}

double Now() {
  if (engine::Engine::TryCurrent() != nullptr) return engine::Time::realtimeSinceStartup();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The line of a count, taken out of `seen`.
std::string CountLine(Repeats::Seen& seen, double now) {
  // The caller holds the mutex and has already lowered `waiting`.
  std::string line = FirstLine(seen.message) + " (" + std::to_string(seen.more) + " more)";
  seen.more = 0;
  seen.last_line = now;
  return line;
}

}  // namespace

ScriptErrorSink::Subscription& ScriptErrorSink::Subscription::operator=(
    Subscription&& other) noexcept {
  // Without this test a self-move would unsubscribe the observer it should keep.
  if (this != &other) {
    Reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ScriptErrorSink::Subscription::Reset() {
  if (id_ == 0) return;
  Observers& observers = TheObservers();
  common::MutexLock lock(observers.mutex);
  std::erase_if(observers.list, [this](const auto& entry) { return entry.first == id_; });
  id_ = 0;
}

ScriptErrorSink::Subscription ScriptErrorSink::Subscribe(Observer observer) {
  Observers& observers = TheObservers();
  common::MutexLock lock(observers.mutex);
  unsigned long id = observers.next_id++;
  observers.list.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
  return Subscription(id);
}

void ScriptErrorSink::Report(ScriptError error) {
  if (error.signature.empty())
    error.signature = common::ErrorSignature::Of(error.message, error.traceback);
  // The line to log, if any: the whole error the first time, a count at
  // most once a second after that.
  std::string text;
  {
    const double now = Now();
    Repeats& repeats = TheRepeats();
    common::MutexLock lock(repeats.mutex);
    auto [it, first] = repeats.seen.try_emplace(error.signature);
    Repeats::Seen& seen = it->second;
    if (first) {
      seen.last_line = now;
      text = error.message;
      if (!error.traceback.empty()) text += "\n" + error.traceback;
      // The new entry is spared, or its next occurrence would be logged in full again. Entries
      // with a count stay too, so `waiting` remains right and the map may exceed the limit.
      if (repeats.seen.size() > kRememberedErrors) {
        std::erase_if(repeats.seen,
                      [&](const auto& e) { return e.second.more == 0 && &e.second != &seen; });
      }
    } else {
      // For example, an error logged at 0 s and repeated at 0.4, 0.7 and 1.2 s is counted silently
      // twice; the third repeat logs "(3 more)" and restarts the second.
      if (seen.more++ == 0) ++repeats.waiting;
      seen.message = error.message;
      if (now - seen.last_line >= kRepeatLineSeconds) {
        --repeats.waiting;
        text = CountLine(seen, now);
      }
    }
  }
  if (!text.empty()) Logger::LogError(text);
  // Called outside the lock, so an observer may subscribe or unsubscribe.
  std::vector<std::shared_ptr<Observer>> copy;
  {
    Observers& observers = TheObservers();
    common::MutexLock lock(observers.mutex);
    for (const auto& entry : observers.list) copy.push_back(entry.second);
  }
  for (const auto& observer : copy) {
    try {
      (*observer)(error);
    } catch (const std::exception& e) {
      Logger::LogWarning(std::string("[ScriptErrorSink] an observer failed: ") + e.what());
    }
  }
}

void ScriptErrorSink::Report(const LuaException& e, const char* entry) {
  ScriptError error{entry != nullptr ? entry : ScriptEntry::Current(), e.what(), e.traceback()};
  // The message decides whether the stored interruption belongs to this error, so an ordinary
  // script error keeps the cause kScript.
  if (std::optional<ScriptBudget::Interruption> interruption =
          ScriptBudget::TakeInterruption(error.message)) {
    error.cause = interruption->quitting ? ScriptError::Cause::kQuit : ScriptError::Cause::kBudget;
    error.native_frames = std::move(interruption->frames);
  }
  Report(std::move(error));
}

void ScriptErrorSink::FlushRepeats() {
  std::vector<std::string> lines;
  {
    Repeats& repeats = TheRepeats();
    common::MutexLock lock(repeats.mutex);
    if (repeats.waiting == 0) return;
    const double now = Now();
    for (auto& [signature, seen] : repeats.seen) {
      // Counts younger than a second stay in `waiting` for a later call.
      if (seen.more == 0 || now - seen.last_line < kRepeatLineSeconds) continue;
      --repeats.waiting;
      lines.push_back(CountLine(seen, now));
    }
  }
  for (const std::string& line : lines) Logger::LogError(line);
}

void ScriptErrorSink::ForgetRepeats() {
  Repeats& repeats = TheRepeats();
  common::MutexLock lock(repeats.mutex);
  repeats.seen.clear();
  repeats.waiting = 0;
}

// Scopes must close in reverse order of opening, as local variables do, because the destructor
// simply restores `outer_`.
ScriptEntry::ScriptEntry(const char* name) : name_(name), outer_(innermost_entry) {
  innermost_entry = this;
}

ScriptEntry::~ScriptEntry() { innermost_entry = outer_; }

const char* ScriptEntry::Current() {
  return innermost_entry != nullptr ? innermost_entry->name_ : kCallback;
}

}  // namespace lua
