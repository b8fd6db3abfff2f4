#include "lua/script_error_sink.h"

#include <exception>
#include <vector>

#include "common/mutex.h"
#include "lua/lua_logger.h"

namespace lua {

namespace {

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

}  // namespace

ScriptErrorSink::Subscription& ScriptErrorSink::Subscription::operator=(
    Subscription&& other) noexcept {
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

void ScriptErrorSink::Report(const ScriptError& error) {
  std::string text = error.message;
  if (!error.traceback.empty()) text += "\n" + error.traceback;
  Logger::LogError(text);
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
  Report(ScriptError{entry != nullptr ? entry : ScriptEntry::Current(), e.what(), e.traceback()});
}

ScriptEntry::ScriptEntry(const char* name) : name_(name), outer_(innermost_entry) {
  innermost_entry = this;
}

ScriptEntry::~ScriptEntry() { innermost_entry = outer_; }

const char* ScriptEntry::Current() {
  return innermost_entry != nullptr ? innermost_entry->name_ : kCallback;
}

}  // namespace lua
