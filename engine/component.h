// A scene component: behaviour attached to a GameObject, called by the
// engine in this order:
//   Awake                 when added (inside AddComponent)
//   Start                 once, in the first frame after it was added,
//                         before its first Update
//   Update                every frame while enabled
//   OnApplicationPause    when the application pauses (true) or resumes
//   OnApplicationQuit     when the application quits
//   OnDestroy             at the end of the frame in which it (or its
//                         object) was destroyed
// An exception thrown by a callback is logged and the frame goes on.
//
// Tasks started with StartCoroutine run on this component: they stop (their
// frames destroyed at once, running their cleanup) when stopped or when the
// component is destroyed.
//
// Components are owned by their GameObject through shared_ptr; anyone may
// hold them weakly (weak_from_this()). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/task.h"

namespace engine {

class GameObject;

class Component : public std::enable_shared_from_this<Component> {
 public:
  Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
  virtual ~Component();

  virtual void Awake() {}
  virtual void Start() {}
  virtual void Update() {}
  virtual void OnApplicationPause(bool /*paused*/) {}
  virtual void OnApplicationQuit() {}
  virtual void OnDestroy() {}

  // The object this component is attached to; null once that is gone.
  GameObject* gameObject() const { return game_object_; }
  // True once Destroy was called on it or its object.
  bool IsDestroyed() const { return destroyed_; }
  bool enabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }

  // Runs the task to its first yield at once and then frame by frame. On a
  // destroyed component the task is dropped and the handle is not running.
  TaskHandle StartCoroutine(Task task);
  void StopCoroutine(const TaskHandle& handle);
  void StopAllCoroutines();

  // Message delivery (Engine::SendMessage): `method` sent to this
  // component's object calls `handler` with the message's argument.
  void RegisterMessage(std::string method, std::function<void(const std::string&)> handler);
  // Calls the handler registered for `method`; false when there is none.
  bool HandleMessage(const std::string& method, const std::string& arg);

 private:
  friend class GameObject;
  friend class Engine;

  GameObject* game_object_ = nullptr;
  bool destroyed_ = false;
  bool enabled_ = true;
  bool started_ = false;
  std::unordered_map<std::string, std::function<void(const std::string&)>> messages_;
};

}  // namespace engine
