/*
 * Creates scene objects, attaches components and marks both as destroyed. The work is split with
 * the engine: the flag and the task stop take effect here at once, while OnDestroy and the removal
 * wait in the engine's destroy queues.
 */
#include "engine/game_object.h"

#include "common/errors.h"
#include "engine/engine.h"
#include "engine/log.h"

namespace engine {

GameObject::GameObject(PassKey, std::string name) : name_(std::move(name)) {}

GameObject::~GameObject() {
  // Components can outlive the object through outside shared pointers, so their back pointers must
  // not dangle.
  for (auto& c : components_) c->game_object_ = nullptr;
}

std::shared_ptr<GameObject> GameObject::Create(std::string name) {
  auto object = std::make_shared<GameObject>(PassKey{}, std::move(name));
  Engine::Current().AddObject(object);
  return object;
}

std::shared_ptr<GameObject> GameObject::Find(std::string_view name) {
  return Engine::Current().FindObject(name);
}

void GameObject::Attach(std::shared_ptr<Component> component) {
  if (destroyed_) throw common::InvalidOperationException("AddComponent on a destroyed GameObject");
  component->game_object_ = this;
  components_.push_back(component);
  // Queued before Awake, so a component that Awake adds starts after this one. If Awake throws,
  // the component stays attached and its Start still runs.
  Engine::Current().ScheduleStart(component);
  try {
    component->Awake();
  } catch (const std::exception& e) {
    Log::Exception(e);
  }
}

void GameObject::Destroy(GameObject* object) {
  if (object == nullptr || object->destroyed_) return;
  object->destroyed_ = true;
  auto& engine = Engine::Current();
  for (size_t i = 0; i < object->components_.size(); ++i) {
    auto component = object->components_[i];
    // A component destroyed on its own earlier is already queued; queueing it again would repeat
    // its OnDestroy.
    if (component->destroyed_) continue;
    component->destroyed_ = true;
    engine.scheduler().StopAllOf(component.get());
    engine.ScheduleDestroy(std::move(component));
  }
  engine.ScheduleDestroy(object->shared_from_this());
}

void GameObject::Destroy(Component* component) {
  if (component == nullptr || component->destroyed_) return;
  component->destroyed_ = true;
  auto& engine = Engine::Current();
  engine.scheduler().StopAllOf(component);
  engine.ScheduleDestroy(component->shared_from_this());
}

}  // namespace engine
