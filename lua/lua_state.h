// LuaState: one LuaJIT virtual machine with the bridge installed in it.
//
// It opens the standard libraries, routes `print` to the bridge's logger,
// and makes every Lua source come through its file loader: the start script
// (DoFile), `require` (module dots become "/", ".lua" is appended) and the
// `dofile`/`loadfile` globals. No other searcher is left in package.loaders,
// so nothing is read from disk unless the loader does it. It also keeps the
// classes bound into it (see lua_class.h). Main thread only; closing the state
// (destruction) turns every handle that refers to it into an absent one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "lua/lua_api.h"
#include "lua/lua_exception.h"
#include "lua/lua_file_loader.h"
#include "lua/lua_function.h"
#include "lua/lua_object.h"

namespace lua {

class ScriptBudget;

namespace detail {
struct Member;
}

class LuaState {
 public:
  // Uses the default file loader when `loader` is null.
  explicit LuaState(std::unique_ptr<LuaFileLoader> loader = nullptr);
  ~LuaState();
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  // The state a Lua thread belongs to (null for a foreign state).
  static LuaState* From(lua_State* L);

  lua_State* L() const { return L_; }

  void SetLoader(std::unique_ptr<LuaFileLoader> loader);
  LuaFileLoader& loader() const { return *loader_; }

  // Reads `file_name` through the loader and runs it. Syntax and run errors
  // are thrown as LuaException; the loader's exceptions pass unchanged, and a
  // file the loader does not have is a common::FileNotFoundException.
  void DoFile(const std::string& file_name);
  // Runs a chunk of source; `chunk_name` appears in error positions.
  void DoString(std::string_view source, const std::string& chunk_name = "=(string)");

  // Globals are read and written raw (no metamethods of _G are run).
  // The global `name` as a function; absent when it is not one.
  LuaFunction GetFunction(const std::string& name) const;
  // The global `name` as a table; absent when it is not one.
  LuaTable GetTable(const std::string& name) const;
  template <class T>
  void SetGlobal(const std::string& name, const T& value) {
    Converter<T>::Push(L_, value);
    detail::RawSetField(L_, LUA_GLOBALSINDEX, name);
  }

  // Puts every entry from the shell into this state under a wall-time
  // budget (script_budget.h); 0 removes it. Called on the thread that runs
  // the state's Lua.
  void SetScriptBudget(double seconds);
  // The budget in seconds, 0 when none.
  double script_budget() const;

  // Runs a full garbage collection (finalisers of dropped userdata run).
  void CollectGarbage() { lua_gc(L_, LUA_GCCOLLECT, 0); }

  // --- for the binding layer -------------------------------------------
  const std::shared_ptr<detail::StateAnchor>& anchor() const { return anchor_; }
  detail::ClassInfo* FindClass(std::type_index type) const;
  // The class bound for `type`, registered under the Lua `path` on first use.
  detail::ClassInfo& ClassFor(std::type_index type, const std::string& path);
  detail::Member& NewMember(detail::ClassInfo* cls, std::string name, int kind);
  // Every class and member bound so far (lua_census.h reads them).
  std::vector<const detail::ClassInfo*> classes() const;
  const std::vector<std::unique_ptr<detail::Member>>& members() const { return members_; }
  int object_cache_ref() const { return object_cache_ref_; }
  // The pseudo class of C++ callables pushed as functions ("bridge.callback").
  detail::ClassInfo& CallableClass() { return *callable_class_; }

 private:
  void InstallLoader();

  lua_State* L_ = nullptr;
  std::unique_ptr<LuaFileLoader> loader_;
  std::shared_ptr<detail::StateAnchor> anchor_;
  std::unordered_map<std::type_index, std::unique_ptr<detail::ClassInfo>> classes_;
  std::vector<std::unique_ptr<detail::Member>> members_;
  std::unique_ptr<detail::ClassInfo> callable_class_;
  int object_cache_ref_ = LUA_NOREF;
  int collector_ = 0;  // engine::AssetMemory's
  std::unique_ptr<ScriptBudget> budget_;
};

}  // namespace lua
