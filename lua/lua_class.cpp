/*
 * Binds C++ classes into Lua and carries calls from Lua into them. A class gets a class table at
 * its dotted path, a metatable for its instances and four registry tables for its accessors, which
 * the index handlers search. Calls end in Run, which invokes a Callable through TryInvoke and
 * raises a failure as a Lua error. RegisterClass must come before AddMember and SetParent, as both
 * use the tables it creates, and a base must be registered before a class names it as parent.
 * Functions handed to Lua by PushCallable take the same way through Run, but are owned by Lua's
 * garbage collector.
 */
#include "lua/lua_class.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "lua/entry_trail.h"

namespace lua::detail {

namespace {

// Makes `L` the thread later callbacks run on while C++ code called from it
// is running.
class CurrentThread {
 public:
  // The previous thread is saved because calls nest: C++ code called from one thread can run Lua
  // that calls in again from a coroutine, and on return the outer thread must be current again.
  CurrentThread(StateAnchor& anchor, lua_State* L) : anchor_(anchor), previous_(anchor.current) {
    anchor_.current = L;
  }
  ~CurrentThread() { anchor_.current = previous_; }
  CurrentThread(const CurrentThread&) = delete;
  CurrentThread& operator=(const CurrentThread&) = delete;

 private:
  StateAnchor& anchor_;
  lua_State* previous_;
};

// Instance properties are read through a Lua __index function, so their
// caller is one level further up.
int CallerLevel(const Member& member) { return member.kind == kGetter ? 2 : 1; }

// Puts "source:line: " of the function at `level` before the message and leaves one string on the
// stack. Level 1 is the function that called the running C function.
void PushWhere(lua_State* L, const std::string& message, int level = 1) {
  luaL_where(L, level);
  lua_pushlstring(L, message.data(), message.size());
  lua_concat(L, 2);
}

// Runs one overload; on a C++ exception leaves an error message on the stack
// and answers -1, so the caller raises it with no C++ object left alive.
int TryInvoke(lua_State* L, const Member& member, Callable& callable, int first) {
  LuaState* state = member.cls->owner;
  CurrentThread current(*state->anchor(), L);
  // The trail keeps the pointer and not a copy, so the name must live as long as the call; it
  // belongs to the Member, which outlasts this scope.
  EntryTrail::Call trail(L, member.name.c_str());
  try {
    return callable.Invoke(L, first);
  } catch (const DestroyedObject&) {
    // A getter of a destroyed object reads like indexing nil in plain Lua. Level 2 steps over the
    // Lua __index function to the code that read the property.
    if (member.kind == kGetter)
      PushWhere(L, "attempt to index " + member.name + " on a nil value", 2);
    else
      PushWhere(L, member.FullName() + ": the object has been destroyed");
  } catch (const LuaException& e) {
    // Passed on as it is, with no position added.
    lua_pushstring(L, e.what());
  } catch (const std::exception& e) {
    PushWhere(L, e.what(), CallerLevel(member));
  }
  return -1;
}

// `first` is the stack index of the first argument: 1 for functions and instance accessors, 3 for
// static accessors, where the class table and the key come before it. lua_error does not return
// and may jump past destructors, so it is called here, after the locals of TryInvoke are gone.
int Run(lua_State* L, const Member& member, Callable& callable, int first) {
  int results = TryInvoke(L, member, callable, first);
  if (results < 0) return lua_error(L);
  return results;
}

// Leaves the message on the stack and lets the caller raise it, so that the strings built here are
// destroyed first.
int NoOverload(lua_State* L, const Member& member) {
  std::string got;
  int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) got += ", ";
    got += DescribeValue(L, i);
  }
  std::string message =
      member.kind == kConstructor ? "invalid arguments to constructor " : "invalid arguments to ";
  message += member.FullName() + ": got (" + got + ")";
  PushWhere(L, message);
  return -1;
}

// Overloads are tried in the order they were bound and the first match runs, so a broad one bound
// early hides a narrower one with the same count. A negative arity accepts any number of
// arguments. In obj:Name(x) the object counts too: n is 2.
int DispatchMember(lua_State* L) {
  auto* member = static_cast<Member*>(lua_touserdata(L, lua_upvalueindex(1)));
  int n = lua_gettop(L);
  for (auto& overload : member->overloads) {
    int arity = overload->arity();
    if ((arity < 0 || arity == n) && overload->Matches(L, 1)) return Run(L, *member, *overload, 1);
  }
  NoOverload(L, *member);
  return lua_error(L);
}

int DispatchGetter(lua_State* L);

// The Member behind a member table's value at `index`, or null.
Member* MemberAt(lua_State* L, int index) {
  // Setters and static accessors are stored as bare Member pointers, instance getters as
  // DispatchGetter closures with the Member as first upvalue. Comparing the C function keeps other
  // closures from being taken for one. The stack is left as it was.
  if (lua_islightuserdata(L, index)) return static_cast<Member*>(lua_touserdata(L, index));
  if (lua_tocfunction(L, index) == DispatchGetter && lua_getupvalue(L, index, 1) != nullptr) {
    auto* member = static_cast<Member*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return member;
  }
  return nullptr;
}

// Looks `key` (at index 2) up in the member table at upvalue `upvalue`
// (following inheritance); the Member or null.
Member* LookUp(lua_State* L, int upvalue) {
  // lua_gettable and not a raw get: the parents' tables are reached through the __index that Chain
  // installs. The key is copied, so index 2 stays in place for the error messages.
  lua_pushvalue(L, 2);
  lua_gettable(L, lua_upvalueindex(upvalue));
  Member* member = MemberAt(L, -1);
  lua_pop(L, 1);
  return member;
}

std::string KeyText(lua_State* L) {
  // The type is checked first because lua_tostring also accepts numbers and would turn the one on
  // the stack into a string. Other keys are shown in brackets.
  if (lua_type(L, 2) == LUA_TSTRING) return lua_tostring(L, 2);
  return std::string("[").append(DescribeValue(L, 2)).append("]");
}

int RaiseMessage(lua_State* L, const std::string& message) {
  PushWhere(L, message);
  return lua_error(L);
}

// An instance property's getter, called by the instance __index function
// with the object; upvalue: the Member.
int DispatchGetter(lua_State* L) {
  auto* getter = static_cast<Member*>(lua_touserdata(L, lua_upvalueindex(1)));
  const Box* box = ToBox(L, 1);
  // Lua code can pass any value as the object, so the box is checked before the getter runs.
  if (box == nullptr || box->Live() == nullptr) {
    PushWhere(L, "attempt to index " + getter->name + " on a nil value", 2);
    return lua_error(L);
  }
  lua_settop(L, 1);
  return Run(L, *getter, *getter->overloads.front(), 1);
}

// The instance __index, in Lua so that LuaJIT runs a member lookup as
// plain bytecode: a property runs its getter, anything else comes from the
// class table (methods, statics, inherited members).
constexpr const char* kInstanceIndex = R"(
local getters, class = ...
return function(self, key)
  local getter = getters[key]
  if getter ~= nil then
    local value = getter(self)  -- not a tail call: errors name the caller's line
    return value
  end
  return class[key]
end
)";

// Runs the chunk with the getters and the class table as its "..." and leaves the function it
// returns on the stack. Both refs must be set by then, which is why RegisterClass calls this after
// creating the class table.
void PushInstanceIndex(lua_State* L, const ClassInfo& cls) {
  if (luaL_loadbuffer(L, kInstanceIndex, std::strlen(kInstanceIndex), "=(bridge)") != 0) {
    throw std::logic_error(lua_tostring(L, -1));
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, cls.getters_ref);
  lua_rawgeti(L, LUA_REGISTRYINDEX, cls.class_table_ref);
  lua_call(L, 2, 1);
}

// Expects the key at index 2 and the refused value at 3. A setter means that the value did not
// match, a getter alone that the property is read-only, neither that there is no such member.
int WriteError(lua_State* L, const ClassInfo& cls, Member* getter, Member* setter) {
  std::string name = KeyText(L);
  if (setter != nullptr) {
    return RaiseMessage(
        L, "invalid value (" + DescribeValue(L, 3) + ") for property " + cls.path + "." + name);
  }
  if (getter != nullptr)
    return RaiseMessage(L, "property " + cls.path + "." + name + " is read-only");
  return RaiseMessage(L, cls.path + " has no member " + name);
}

// Instance __newindex: upvalues setters, getters, ClassInfo.
int InstanceNewIndex(lua_State* L) {
  Member* setter = LookUp(L, 1);
  const auto& cls = *static_cast<const ClassInfo*>(lua_touserdata(L, lua_upvalueindex(3)));
  if (setter != nullptr) {
    // Lua calls __newindex with (object, key, value), while the setter takes the object and the
    // value at 1 and 2.
    lua_remove(L, 2);  // (object, value)
    Callable& callable = *setter->overloads.front();
    if (callable.Matches(L, 1)) {
      const Box* box = ToBox(L, 1);
      if (box == nullptr || box->Live() == nullptr) {
        return RaiseMessage(L, "attempt to index " + setter->name + " on a nil value");
      }
      Run(L, *setter, callable, 1);
      return 0;
    }
    // The value did not match: the key goes back to index 2, which moves the value to 3 again,
    // where WriteError reads them.
    lua_pushstring(L, setter->name.c_str());
    lua_insert(L, 2);
  }
  return WriteError(L, cls, LookUp(L, 2), setter);
}

// Class table __index: upvalues static getters, ClassInfo.
int StaticIndex(lua_State* L) {
  // Lua asks __index only for keys the class table lacks itself, so the class's own functions do
  // not come through here.
  if (Member* getter = LookUp(L, 1)) {
    // Cutting the stack to two values and starting at 3 gives the getter an empty argument list.
    lua_settop(L, 2);
    return Run(L, *getter, *getter->overloads.front(), 3);
  }
  const auto* cls = static_cast<const ClassInfo*>(lua_touserdata(L, lua_upvalueindex(2)));
  // Returning no value makes the lookup read as nil.
  if (cls->parent == nullptr) return 0;
  lua_rawgeti(L, LUA_REGISTRYINDEX, cls->parent->class_table_ref);
  lua_pushvalue(L, 2);
  // Not a raw get, so a miss in the parent's table runs the parent's own StaticIndex, and the
  // search climbs until a class has no parent.
  lua_gettable(L, -2);
  return 1;
}

// Class table __newindex: upvalues static setters, static getters, ClassInfo.
int StaticNewIndex(lua_State* L) {
  Member* setter = LookUp(L, 1);
  const auto& cls = *static_cast<const ClassInfo*>(lua_touserdata(L, lua_upvalueindex(3)));
  // The stack is (class table, key, value), so the value at 3 is the setter's one argument.
  if (setter != nullptr && setter->overloads.front()->Matches(L, 3)) {
    Run(L, *setter, *setter->overloads.front(), 3);
    return 0;
  }
  return WriteError(L, cls, LookUp(L, 2), setter);
}

int BoxGc(lua_State* L) {
  if (Box* box = ToBox(L, 1)) {
    box->~Box();
    new (box) Box;  // an empty one, so that a second __gc (called by hand) finds no box
    box->magic = 0;
  }
  return 0;
}

int BoxToString(lua_State* L) {
  const Box* box = ToBox(L, 1);
  if (box == nullptr) return 0;
  lua_pushfstring(L, box->Live() != nullptr ? "%s: %p" : "%s: %p (destroyed)",
                  box->cls->path.c_str(), box->object);
  return 1;
}

// Pops the value on top of the stack and keeps it in the registry; the number returned fetches it
// again.
int NewRef(lua_State* L) { return luaL_ref(L, LUA_REGISTRYINDEX); }

// The refs become upvalues 1, 2 and so on in the order given, and the ClassInfo the last one. The
// handlers read them by number, so a change of order here has to be made there too. `table` must
// be an absolute index, since the pushes move the top.
void SetClosureField(lua_State* L, int table, const char* name, lua_CFunction f,
                     std::initializer_list<int> refs, const ClassInfo* cls) {
  for (int ref : refs) lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  lua_pushlightuserdata(L, const_cast<ClassInfo*>(cls));
  lua_pushcclosure(L, f, static_cast<int>(refs.size()) + 1);
  lua_setfield(L, table, name);
}

// Installs the table on top of the stack at the dotted `path`; pops it.
void InstallAt(lua_State* L, const std::string& path) {
  // In the loop the top of the stack is the table reached so far and the table to install lies
  // under it. For "nimbra.host.LuaNetClient" the loop opens or creates "nimbra" and "host" and
  // then sets "LuaNetClient" in the latter.
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) throw std::invalid_argument("bad Lua path for a class: " + path);
    if (dot == std::string::npos) {
      lua_pushvalue(L, -2);
      RawSetField(L, -2, part);
      lua_pop(L, 2);
      return;
    }
    RawGetField(L, -1, part);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushvalue(L, -1);
      RawSetField(L, -3, part);
    } else if (!lua_istable(L, -1)) {
      throw std::invalid_argument(
          "Lua path for a class runs through a value that is not a table: " + path);
    }
    // Drops the outer table from under the inner one, so that -2 is again the table to install.
    lua_remove(L, -2);
    start = dot + 1;
  }
}

// Makes table `ref` look names up in table `parent_ref` as well.
void Chain(lua_State* L, int ref, int parent_ref) {
  // The link is a fresh metatable, so it reaches one parent. A raw get still sees just the table's
  // own entries, which AddMember relies on.
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  lua_newtable(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, parent_ref);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
}

}  // namespace

ClassInfo& RegisterClass(LuaState& state, std::type_index type, const std::string& path) {
  // Binding a type again under the same path returns the existing class; another path is an error.
  if (ClassInfo* existing = state.FindClass(type)) {
    if (existing->path != path)
      throw std::logic_error("class bound twice: " + existing->path + " and " + path);
    return *existing;
  }
  ClassInfo& cls = state.ClassFor(type, path);
  lua_State* L = state.L();
  StackGuard guard(L);
  // These come first because the closures below capture them as upvalues.
  for (int* ref :
       {&cls.getters_ref, &cls.setters_ref, &cls.static_getters_ref, &cls.static_setters_ref}) {
    lua_newtable(L);
    *ref = NewRef(L);
  }

  lua_newtable(L);  // class table
  lua_newtable(L);  // its metatable
  int meta = lua_gettop(L);
  SetClosureField(L, meta, "__index", StaticIndex, {cls.static_getters_ref}, &cls);
  SetClosureField(L, meta, "__newindex", StaticNewIndex,
                  {cls.static_setters_ref, cls.static_getters_ref}, &cls);
  lua_setmetatable(L, -2);
  // NewRef pops what it stores, and InstallAt needs the table once more.
  lua_pushvalue(L, -1);
  cls.class_table_ref = NewRef(L);
  InstallAt(L, path);

  lua_newtable(L);  // metatable of the instances
  meta = lua_gettop(L);
  PushInstanceIndex(L, cls);
  lua_setfield(L, meta, "__index");
  SetClosureField(L, meta, "__newindex", InstanceNewIndex, {cls.setters_ref, cls.getters_ref},
                  &cls);
  lua_pushcfunction(L, BoxGc);
  lua_setfield(L, meta, "__gc");
  lua_pushcfunction(L, BoxToString);
  lua_setfield(L, meta, "__tostring");
  lua_pushstring(L, path.c_str());
  lua_setfield(L, meta, "__name");
  cls.metatable_ref = NewRef(L);
  return cls;
}

// A class has one base at most. Naming the same one again changes nothing, another one throws.
void SetParent(LuaState& state, ClassInfo& cls, std::type_index parent, void* (*to_parent)(void*),
               void* (*from_parent)(void*)) {
  const ClassInfo* base = state.FindClass(parent);
  if (base == nullptr)
    throw std::logic_error(cls.path + " inherits from a class that is not bound");
  if (cls.parent != nullptr) {
    if (cls.parent == base) return;
    throw std::logic_error(cls.path + " inherits from two classes");
  }
  cls.parent = base;
  cls.to_parent = to_parent;
  cls.from_parent = from_parent;
  // Taken from the base as it is at this moment, so the base has to be fully set up first. A
  // class's own `alive` is kept.
  if (base->held_weakly && !cls.held_weakly) cls.held_weakly = true;
  if (!cls.alive) cls.alive = base->alive;
  lua_State* L = state.L();
  // The class tables are not chained here: StaticIndex follows cls.parent for them.
  Chain(L, cls.getters_ref, base->getters_ref);
  Chain(L, cls.setters_ref, base->setters_ref);
  Chain(L, cls.static_getters_ref, base->static_getters_ref);
  Chain(L, cls.static_setters_ref, base->static_setters_ref);
}

// Binding a function name again adds an overload to its Member, while a second accessor of the
// same kind and name throws. A getter and a setter of one name lie in different tables and do not
// clash.
void AddMember(LuaState& state, ClassInfo& cls, const std::string& name, MemberKind kind,
               std::unique_ptr<Callable> callable) {
  lua_State* L = state.L();
  StackGuard guard(L);
  int table_ref = cls.class_table_ref;
  switch (kind) {
    case kGetter:
      table_ref = cls.getters_ref;
      break;
    case kSetter:
      table_ref = cls.setters_ref;
      break;
    case kStaticGetter:
      table_ref = cls.static_getters_ref;
      break;
    case kStaticSetter:
      table_ref = cls.static_setters_ref;
      break;
    default:
      break;
  }
  const bool is_function = kind == kFunction || kind == kConstructor;
  lua_rawgeti(L, LUA_REGISTRYINDEX, table_ref);
  int table = lua_gettop(L);
  lua_pushlstring(L, name.data(), name.size());
  // Raw, so that a name inherited from the base is not found and the derived class can bind its
  // own.
  lua_rawget(L, table);
  Member* member = nullptr;
  if (is_function && lua_tocfunction(L, -1) == DispatchMember &&
      lua_getupvalue(L, -1, 1) != nullptr) {
    member = static_cast<Member*>(lua_touserdata(L, -1));
  } else if (!is_function) {
    member = MemberAt(L, -1);
  }
  if (member != nullptr && !is_function) {
    throw std::logic_error("property bound twice: " + cls.path + "." + name);
  }
  if (member == nullptr) {
    // Lua gets the bare address of the Member, so it must not move or go away while Lua code can
    // still reach it.
    member = &state.NewMember(&cls, name, kind);
    lua_pushlstring(L, name.data(), name.size());
    lua_pushlightuserdata(L, member);
    // Functions and instance getters are called by Lua code and need a closure. Setters and static
    // accessors stay plain pointers, as C handlers look them up.
    if (is_function)
      lua_pushcclosure(L, DispatchMember, 1);
    else if (kind == kGetter)
      lua_pushcclosure(L, DispatchGetter, 1);
    lua_rawset(L, table);
  }
  lua_settop(L, table - 1);  // the member table and what was looked up in it
  member->overloads.push_back(std::move(callable));
}

// ---- functions owned by Lua ---------------------------------------------

namespace {

constexpr const char* kCallableMeta = "lua.bridge.callable";

// Lives in memory that Lua allocates and frees, so its destructor has to be run by CallableGc.
struct CallableBox {
  std::unique_ptr<Callable> callable;
  Member member;  // for error messages
};

int CallableGc(lua_State* L) {
  auto* box = static_cast<CallableBox*>(lua_touserdata(L, 1));
  if (box->callable) {
    box->~CallableBox();
    new (box) CallableBox{};  // empty: a later call or __gc finds nothing to run
  }
  return 0;
}

int DispatchCallable(lua_State* L) {
  auto* box = static_cast<CallableBox*>(lua_touserdata(L, lua_upvalueindex(1)));
  int n = lua_gettop(L);
  // CallableGc may already have emptied the box, for instance when another finalizer calls the
  // function while the state closes.
  if (!box->callable) return luaL_error(L, "callback has been released");
  Callable& callable = *box->callable;
  // There is a single overload, and the number of arguments must equal its arity.
  if (callable.arity() == n && callable.Matches(L, 1)) return Run(L, box->member, callable, 1);
  NoOverload(L, box->member);
  return lua_error(L);
}

}  // namespace

void PushCallable(lua_State* L, std::unique_ptr<Callable> callable, std::string name) {
  LuaState* state = LuaState::From(L);
  if (state == nullptr) throw std::logic_error("not a bridge state");
  // The memory is raw until the placement new below. The metatable with __gc is attached after
  // that, so the collector cannot run CallableGc on an unbuilt box.
  void* memory = lua_newuserdata(L, sizeof(CallableBox));
  auto* box = new (memory) CallableBox{std::move(callable), Member{}};
  box->member.cls = &state->CallableClass();
  box->member.name = std::move(name);
  // Pushes the metatable whether or not it existed; a result other than 0 means that it is new and
  // still needs its __gc.
  if (luaL_newmetatable(L, kCallableMeta) != 0) {
    lua_pushcfunction(L, CallableGc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  // Takes the userdata off the stack as the closure's upvalue: the box lives as long as the
  // function can be reached.
  lua_pushcclosure(L, DispatchCallable, 1);
}

// The answer of a callable that does not describe its types: a default shape with nothing filled
// in.
CallShape Callable::shape() const { return {}; }

}  // namespace lua::detail
