// AssetMemory: how much the assets the engine decoded still hold, and the
// engine's "unload all unused assets".
//
// Every object an asset bundle decodes is tracked, weakly: LiveBytes() is
// what the tracked objects alive now hold in data (a clip's samples, a
// texture's pixels, the bytes of a text asset or a font, the stored length
// of a prefab), nothing for unloaded ones.
//
// Assets are reference counted, so an object nobody holds is released, and
// its memory returned, the moment its last holder lets go. What can still
// hold an asset nobody uses any more is garbage-collected code: a script
// value no script can reach keeps its object until its collector runs.
// UnloadUnusedAssets runs every registered collector (the Lua bridge
// registers a full collection of each live state), after which such objects
// are gone; objects a script, a bundle or a UI element still holds stay.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace engine {

class AssetMemory {
 public:
  // `bytes` tells what `object` holds now; it is asked only while the
  // object lives.
  template <class T>
  static void Track(const std::shared_ptr<T>& object, std::function<size_t(const T&)> bytes) {
    std::weak_ptr<T> weak = object;
    Add([weak = std::move(weak), bytes = std::move(bytes)]() -> long long {
      std::shared_ptr<T> alive = weak.lock();
      return alive ? static_cast<long long>(bytes(*alive)) : -1;
    });
  }

  static size_t LiveBytes();
  // Tracked objects alive now.
  static size_t LiveCount();

  // Returns an id for RemoveCollector.
  static int AddCollector(std::function<void()> collect);
  static void RemoveCollector(int id);

  static void UnloadUnusedAssets();

 private:
  // A tracked object's bytes, or -1 once it has gone.
  static void Add(std::function<long long()> probe);
};

}  // namespace engine
