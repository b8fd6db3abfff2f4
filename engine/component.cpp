/*
 * Connects a component to the engine's task scheduler and dispatches messages by method name.
 * Starting a task needs a current engine and a component owned by a shared_ptr, because
 * shared_from_this is passed along.
 */
#include "engine/component.h"

#include "engine/engine.h"
#include "engine/log.h"

namespace engine {

Component::~Component() = default;

TaskHandle Component::StartCoroutine(Task task) {
  if (destroyed_ || game_object_ == nullptr) {
    Log::Warning("A task cannot be started on a destroyed component");
    return {};
  }
  return Engine::Current().scheduler().Start(std::move(task), shared_from_this());
}

void Component::StopCoroutine(const TaskHandle& handle) {
  // With no current engine, stopping does nothing.
  if (auto* engine = Engine::TryCurrent()) engine->scheduler().Stop(handle);
}

void Component::StopAllCoroutines() {
  if (auto* engine = Engine::TryCurrent()) engine->scheduler().StopAllOf(this);
}

void Component::RegisterMessage(std::string method,
                                std::function<void(const std::string&)> handler) {
  // Registering a method again replaces its earlier handler.
  messages_[std::move(method)] = std::move(handler);
}

bool Component::HandleMessage(const std::string& method, const std::string& arg) {
  auto it = messages_.find(method);
  // An empty handler counts as none.
  if (it == messages_.end() || !it->second) return false;
  auto handler = it->second;  // the handler may re-register itself
  handler(arg);
  return true;
}

}  // namespace engine
