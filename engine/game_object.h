// Scene objects: named holders of components, owned by the engine's scene.
//
// Create() adds an object to the scene; Find() looks one up by name (the
// first live one). Destroy() is deferred to the end of the frame: the object
// or component reports IsDestroyed() at once, is no longer found, receives
// no more updates, and its tasks stop at once; OnDestroy runs and the scene
// lets go of it at the end of the frame. Holders of shared or weak pointers
// keep the C++ object alive but it stays destroyed.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/component.h"

namespace engine {

class GameObject : public std::enable_shared_from_this<GameObject> {
 private:
  struct PassKey {};

 public:
  GameObject(PassKey, std::string name);
  GameObject(const GameObject&) = delete;
  GameObject& operator=(const GameObject&) = delete;
  ~GameObject();

  static std::shared_ptr<GameObject> Create(std::string name);
  // The first live object with this name, or null.
  static std::shared_ptr<GameObject> Find(std::string_view name);
  static void Destroy(GameObject* object);
  static void Destroy(Component* component);
  static void Destroy(const std::shared_ptr<GameObject>& object) { Destroy(object.get()); }
  static void Destroy(const std::shared_ptr<Component>& component) { Destroy(component.get()); }

  // Adds a component and runs its Awake before returning.
  template <class T, class... Args>
  std::shared_ptr<T> AddComponent(Args&&... args) {
    auto component = std::make_shared<T>(std::forward<Args>(args)...);
    Attach(component);
    return component;
  }
  // The first live component of type T (or derived from it), or null.
  template <class T>
  std::shared_ptr<T> GetComponent() const {
    for (const auto& c : components_) {
      if (c->IsDestroyed()) continue;
      if (auto typed = std::dynamic_pointer_cast<T>(c)) return typed;
    }
    return nullptr;
  }
  template <class T>
  std::vector<std::shared_ptr<T>> GetComponents() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& c : components_) {
      if (c->IsDestroyed()) continue;
      if (auto typed = std::dynamic_pointer_cast<T>(c)) out.push_back(std::move(typed));
    }
    return out;
  }
  const std::vector<std::shared_ptr<Component>>& components() const { return components_; }

  const std::string& name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  bool IsDestroyed() const { return destroyed_; }

 private:
  friend class Engine;
  void Attach(std::shared_ptr<Component> component);

  std::string name_;
  bool destroyed_ = false;
  std::vector<std::shared_ptr<Component>> components_;
};

}  // namespace engine
