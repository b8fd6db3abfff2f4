// How C++ objects live in Lua: every bound object is a full userdata (a Box)
// whose metatable is its class's. A class either lets Lua share ownership
// (objects made by `New`, shell objects) or is held weakly (engine objects,
// owned by the scene): once such an object is gone, or its class's liveness
// test says it was destroyed, the userdata stays but every use of it raises
// an error saying so. One object is one userdata while Lua holds it, so `==`
// and table keys work on identity.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "common/errors.h"
#include "lua/lua_api.h"

namespace lua {

class LuaState;

namespace detail {

struct ClassInfo {
  ClassInfo(LuaState* state, std::string path, std::type_index type)
      : owner(state), path(std::move(path)), type(type) {}

  LuaState* owner;
  std::string path;  // "nimbra.host.LuaNetClient", or the global name
  std::type_index type;
  const ClassInfo* parent = nullptr;
  void* (*to_parent)(void*) = nullptr;    // this class -> parent
  void* (*from_parent)(void*) = nullptr;  // parent -> this class (checked when polymorphic)
  bool held_weakly = false;
  std::function<bool(void*)> alive;  // extra liveness test (inherited by derived classes)
  int metatable_ref = LUA_NOREF;     // metatable of the instances
  int class_table_ref = LUA_NOREF;
  int getters_ref = LUA_NOREF;
  int setters_ref = LUA_NOREF;
  int static_getters_ref = LUA_NOREF;
  int static_setters_ref = LUA_NOREF;

  bool DerivesFrom(std::type_index base) const;
  // Converts an object of this class to `base`; null when not a base.
  void* CastTo(void* object, std::type_index base) const;
};

inline constexpr uint64_t kBoxMagic = 0x6c75612d626f7821ULL;

struct Box {
  uint64_t magic = kBoxMagic;
  const ClassInfo* cls = nullptr;
  void* object = nullptr;        // as a pointer to cls's type
  std::shared_ptr<void> strong;  // classes Lua shares ownership of
  std::weak_ptr<void> weak;      // classes held weakly

  // The object, or null once it is gone or destroyed.
  void* Live() const;
  // Keeps the object alive for the length of a call.
  std::shared_ptr<void> Lock() const;
};

// The Box at `index`, or null when the value is not a bound object.
Box* ToBox(lua_State* L, int index);

// Thrown by conversions when an object is no longer usable; the bridge turns
// it into a Lua error that names the member being used.
class DestroyedObject : public common::InvalidOperationException {
 public:
  explicit DestroyedObject(const ClassInfo* cls)
      : common::InvalidOperationException(cls->path + " object has been destroyed"), cls_(cls) {}
  const ClassInfo* cls() const { return cls_; }

 private:
  const ClassInfo* cls_;
};

// Pushes `object`, a pointer to the bound class `type` kept alive by `owner`,
// as userdata of its most derived bound class (`dynamic_type` names the
// object's own type); reuses the userdata that already stands for it. A null
// owner pushes nil. Raises std::logic_error for a class that is not bound.
void PushObject(lua_State* L, std::type_index type, std::type_index dynamic_type, void* object,
                std::shared_ptr<void> owner);

// The object at `index` as `type`; null for nil. Raises DestroyedObject for
// an unusable object; the caller has checked the type with IsObject.
void* GetObject(lua_State* L, int index, std::type_index type, std::shared_ptr<void>* keep);
bool IsObject(lua_State* L, int index, std::type_index type, bool nil_allowed);

// The Lua type name of the value at `index`, or the class path of an object.
std::string DescribeValue(lua_State* L, int index);

}  // namespace detail
}  // namespace lua
