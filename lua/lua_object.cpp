/*
 * Carries C++ objects into Lua as userdata boxes and back. PushObject settles on a bound class,
 * then reuses the box cached under the object's address or creates one. GetObject goes the other
 * way: it locks the owner, then converts the pointer to the requested class. Both rely on the
 * ClassInfo parent chain, whose converters adjust the pointer one level at a time.
 */
#include "lua/lua_object.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "lua/lua_state.h"

namespace lua::detail {

bool ClassInfo::DerivesFrom(std::type_index base) const {
  for (const ClassInfo* c = this; c != nullptr; c = c->parent) {
    if (c->type == base) return true;
  }
  return false;
}

// `object` must point to this class's own type. For a chain C, B, A and a request for A, C's
// converter runs first and then B's, since each expects the result of the one before.
void* ClassInfo::CastTo(void* object, std::type_index base) const {
  for (const ClassInfo* c = this; c != nullptr; c = c->parent) {
    if (c->type == base) return object;
    if (c->parent == nullptr) break;
    object = c->to_parent(object);
  }
  return nullptr;
}

void* Box::Live() const {
  // Expiry is tested before `alive`, which would otherwise receive a pointer to an object already
  // gone.
  if (!strong && weak.expired()) return nullptr;
  if (cls->alive && !cls->alive(object)) return nullptr;
  return object;
}

std::shared_ptr<void> Box::Lock() const {
  if (strong) return cls->alive && !cls->alive(object) ? nullptr : strong;
  std::shared_ptr<void> locked = weak.lock();
  if (locked && cls->alive && !cls->alive(object)) return nullptr;
  return locked;
}

Box* ToBox(lua_State* L, int index) {
  // The size is checked before the magic is read, so a smaller userdata from another library is
  // not read past its end.
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(Box)) return nullptr;
  auto* box = static_cast<Box*>(lua_touserdata(L, index));
  return box->magic == kBoxMagic ? box : nullptr;
}

namespace {

// Compares control blocks rather than addresses. This works even on an expired pointer, and tells
// a new object apart from a dead one whose address it reuses.
bool SameOwner(const std::weak_ptr<void>& a, const std::shared_ptr<void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// `object` (as `from`'s base `to`) converted down to `from`.
void* DownCast(const ClassInfo* from, std::type_index to, void* object) {
  // Collected from derived to base, then applied in reverse: from A down to C the path is C, B,
  // and B's from_parent runs before C's. A null from a checked step ends the walk.
  std::vector<const ClassInfo*> path;
  for (const ClassInfo* c = from; c != nullptr && c->type != to; c = c->parent) path.push_back(c);
  for (auto it = path.rbegin(); it != path.rend() && object != nullptr; ++it) {
    object = (*it)->from_parent(object);
  }
  return object;
}

}  // namespace

void PushObject(lua_State* L, std::type_index type, std::type_index dynamic_type, void* object,
                std::shared_ptr<void> owner) {
  if (object == nullptr || !owner) {
    lua_pushnil(L);
    return;
  }
  LuaState* state = LuaState::From(L);
  const ClassInfo* cls = state != nullptr ? state->FindClass(type) : nullptr;
  if (cls == nullptr) throw std::logic_error(std::string("class not bound to Lua: ") + type.name());
  // If the object's own type is not bound, or the downcast fails, the declared type is kept.
  if (dynamic_type != type) {
    const ClassInfo* derived = state->FindClass(dynamic_type);
    if (derived != nullptr && derived->DerivesFrom(type)) {
      if (void* p = DownCast(derived, type, object)) {
        cls = derived;
        object = p;
      }
    }
  }

  lua_rawgeti(L, LUA_REGISTRYINDEX, state->object_cache_ref());
  lua_pushlightuserdata(L, object);
  lua_rawget(L, -2);
  if (Box* box = ToBox(L, -1)) {
    // An address alone does not prove identity: a base and its derived object can share one, and
    // memory can be reused. Class, owner and liveness must all match.
    bool same = box->cls == cls &&
                (box->strong ? SameOwner(box->strong, owner) : SameOwner(box->weak, owner));
    if (same && box->Live() != nullptr) {
      lua_remove(L, -2);
      return;
    }
  }
  lua_pop(L, 1);

  void* memory = lua_newuserdata(L, sizeof(Box));
  auto* box = new (memory) Box;
  box->cls = cls;
  box->object = object;
  if (cls->held_weakly)
    box->weak = owner;
  else
    box->strong = std::move(owner);
  lua_rawgeti(L, LUA_REGISTRYINDEX, cls->metatable_ref);
  lua_setmetatable(L, -2);
  // The stack holds the cache table and the new userdata. Adding the key and a copy puts the table
  // at -4; the store replaces any stale entry, and removing the table leaves just the userdata.
  lua_pushlightuserdata(L, object);
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);
  lua_remove(L, -2);
}

// Tests the class only, so a destroyed object still passes; GetObject is where that is reported.
bool IsObject(lua_State* L, int index, std::type_index type, bool nil_allowed) {
  if (lua_isnil(L, index)) return nil_allowed;
  const Box* box = ToBox(L, index);
  return box != nullptr && box->cls->DerivesFrom(type);
}

void* GetObject(lua_State* L, int index, std::type_index type, std::shared_ptr<void>* keep) {
  if (lua_isnil(L, index)) return nullptr;
  const Box* box = ToBox(L, index);
  if (box == nullptr) throw std::logic_error("not a bound object");
  std::shared_ptr<void> locked = box->Lock();
  if (!locked) throw DestroyedObject(box->cls);
  void* object = box->cls->CastTo(box->object, type);
  if (object == nullptr) throw std::logic_error("bound object of an unrelated class");
  // Hands the lock to the caller so the object outlives this function; with a null `keep` the lock
  // ends on return.
  if (keep != nullptr) *keep = std::move(locked);
  return object;
}

std::string DescribeValue(lua_State* L, int index) {
  if (const Box* box = ToBox(L, index)) return box->cls->path;
  return lua_typename(L, lua_type(L, index));
}

}  // namespace lua::detail
