/*
 * Owns one Lua state and routes each way of loading script source in it through a single
 * replaceable file loader. A registry entry leads from a lua_State back to the owning object,
 * which is how the C functions behind require, loadfile and dofile reach the current loader. Calls
 * from C++ read a file through the same loader, then compile and run it under a traceback handler,
 * with errors thrown as exceptions. The object also owns the class and member records of the
 * bindings, which stay at fixed addresses while more are added.
 */
#include "lua/lua_state.h"

#include <stdexcept>

#include "common/errors.h"
#include "engine/asset_memory.h"
#include "lua/entry_trail.h"
#include "lua/lua_class.h"
#include "lua/lua_logger.h"
#include "lua/lua_profiler.h"
#include "lua/script_budget.h"

namespace lua {

namespace {

// Its address keys the owning LuaState in the registry.
char kStateKey;

// print(...): the arguments as tostring shows them, tab-separated, as one
// plain log line.
int Print(lua_State* L) {
  int n = lua_gettop(L);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) luaL_addchar(&buffer, '\t');
    // Looked up for each argument, so a script's own tostring is honoured; print("a", nil, 2) logs
    // a, nil and 2 with tabs between.
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    if (lua_type(L, -1) != LUA_TSTRING)
      return luaL_error(L, "'tostring' must return a string to 'print'");
    // Pops the string into the buffer. The buffer may keep pieces of its own on the stack, so each
    // round must leave nothing else there.
    luaL_addvalue(&buffer);
  }
  luaL_pushresult(&buffer);
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  Logger::Log(std::string_view(text, len));
  return 0;
}

// Reads `file` through the loader and loads it as a chunk. Pushes the chunk
// and answers 1, pushes a "not found" line and answers 0, or pushes an error
// message and answers -1. Keeps C++ objects out of the way of lua_error.
int LoadThroughLoader(lua_State* L, const std::string& file, bool* found) {
  LuaState* state = LuaState::From(L);
  std::optional<common::Bytes> bytes;
  try {
    bytes = state->loader().ReadFile(file);
  } catch (const std::exception& e) {
    // A read that throws becomes a message with status -1: require and dofile raise it, loadfile
    // returns it after nil.
    lua_pushstring(L, e.what());
    return -1;
  }
  *found = bytes.has_value();
  if (!bytes) {
    // require joins the strings its searchers return into its "module not found" error, hence the
    // leading line break and tab.
    std::string missing = "\n\t" + state->loader().MissingText(file);
    lua_pushlstring(L, missing.data(), missing.size());
    return 0;
  }
  // The "@" tells Lua that the rest is a file name, which it then shows in error positions.
  std::string chunk_name = std::string("@").append(LuaFileLoader::WithLuaExtension(file));
  if (luaL_loadbuffer(L, reinterpret_cast<const char*>(bytes->data()), bytes->size(),
                      chunk_name.c_str()) != 0) {
    return -1;
  }
  return 1;
}

// package.loaders entry: the module through the loader.
int SearchLoader(lua_State* L) {
  const char* module = luaL_checkstring(L, 1);
  bool found = false;
  int status = LoadThroughLoader(L, LuaFileLoader::ModuleFileName(module), &found);
  if (status < 0) return lua_error(L);
  return 1;
}

// loadfile(name): the chunk, or nil and a message.
int LoadFile(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  bool found = false;
  int status = LoadThroughLoader(L, name, &found);
  if (status == 1) return 1;
  // The message is already on top; nil goes beneath it to give the pair nil, message.
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// dofile(name): runs the chunk; errors propagate.
int DoFileGlobal(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  bool found = false;
  int status = LoadThroughLoader(L, name, &found);
  if (status != 1) {
    if (status == 0) lua_pushfstring(L, "cannot open %s", name);
    return lua_error(L);
  }
  // The height below the chunk. With one argument the chunk sits at 2 and base is 1; if it returns
  // three values the top is 4 and 4 - 1 = 3 results are passed on.
  int base = lua_gettop(L) - 1;
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - base;
}

}  // namespace

LuaState::LuaState(std::unique_ptr<LuaFileLoader> loader)
    : loader_(loader ? std::move(loader) : std::make_unique<LuaFileLoader>()) {
  L_ = luaL_newstate();
  if (L_ == nullptr) throw std::runtime_error("cannot create a Lua state");
  anchor_ = std::make_shared<detail::StateAnchor>();
  anchor_->main = L_;
  anchor_->owner = this;
  callable_class_ = std::make_unique<detail::ClassInfo>(this, "bridge", typeid(void));
  luaL_openlibs(L_);
  lua_pushlightuserdata(L_, &kStateKey);
  lua_pushlightuserdata(L_, this);
  lua_rawset(L_, LUA_REGISTRYINDEX);

  // Userdata by object address, weak so that Lua's references decide.
  lua_newtable(L_);
  lua_newtable(L_);
  lua_pushstring(L_, "v");
  lua_setfield(L_, -2, "__mode");
  lua_setmetatable(L_, -2);
  // The registry holds the cache table itself strongly; only its values are weak.
  object_cache_ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);

  // These replace the standard functions of the same names, so they must come after luaL_openlibs.
  lua_register(L_, "print", Print);
  lua_register(L_, "loadfile", LoadFile);
  lua_register(L_, "dofile", DoFileGlobal);
  InstallLoader();
  // Assets that only unreachable Lua values hold go when the engine unloads
  // unused assets.
  collector_ = engine::AssetMemory::AddCollector([L = L_] { lua_gc(L, LUA_GCCOLLECT, 0); });
  // Sampled for --profile (a budget given later starts it the same way).
  LuaProfiler::Start(L_);
}

LuaState::~LuaState() {
  // What works on L_ ends before lua_close: the budget was built on it, and the collector's lambda
  // holds the raw pointer. The anchor is shared and may outlive this object, so its pointers are
  // cleared first, and finalizers run by lua_close already find them null.
  budget_.reset();
  engine::AssetMemory::RemoveCollector(collector_);
  anchor_->main = nullptr;
  anchor_->current = nullptr;
  anchor_->owner = nullptr;
  LuaProfiler::Stop(L_);
  lua_close(L_);
}

// Works from a coroutine's L too, since all threads of a state share the registry.
LuaState* LuaState::From(lua_State* L) {
  lua_pushlightuserdata(L, &kStateKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* state = static_cast<LuaState*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return state;
}

void LuaState::InstallLoader() {
  // package.loaders = { preload searcher, the loader }: no path or C searcher.
  detail::StackGuard guard(L_);
  detail::RawGetField(L_, LUA_GLOBALSINDEX, "package");
  detail::RawGetField(L_, -1, "loaders");
  lua_rawgeti(L_, -1, 1);
  // With a value on top the stack is package, old loaders, preload searcher, value, so package is
  // at -4 for each lua_setfield below, which pops the value again.
  lua_newtable(L_);
  lua_pushvalue(L_, -2);
  lua_rawseti(L_, -2, 1);
  lua_pushcfunction(L_, SearchLoader);
  lua_rawseti(L_, -2, 2);
  lua_setfield(L_, -4, "loaders");
  lua_pushstring(L_, "");
  lua_setfield(L_, -4, "path");
  lua_pushstring(L_, "");
  lua_setfield(L_, -4, "cpath");
  lua_pop(L_, 3);  // package, its loaders and the preload searcher
}

// Null selects the default loader, so loader_ is never left null. Later loads use the new one;
// modules that require has already cached are not reloaded.
void LuaState::SetLoader(std::unique_ptr<LuaFileLoader> loader) {
  loader_ = loader ? std::move(loader) : std::make_unique<LuaFileLoader>();
}

void LuaState::DoFile(const std::string& file_name) {
  std::optional<common::Bytes> bytes = loader_->ReadFile(file_name);
  if (!bytes) throw common::FileNotFoundException(loader_->MissingText(file_name));
  std::string_view source(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  DoString(source, std::string("@").append(LuaFileLoader::WithLuaExtension(file_name)));
}

void LuaState::DoString(std::string_view source, const std::string& chunk_name) {
  detail::StackGuard guard(L_);
  int handler = detail::PushTracebackHandler(L_);
  if (luaL_loadbuffer(L_, source.data(), source.size(), chunk_name.c_str()) != 0) {
    // A chunk that does not compile never ran, so only the compiler's message is given; the guard
    // clears the stack as the exception leaves.
    throw LuaException(lua_tostring(L_, -1));
  }
  // The trail gets the name without Lua's marker: "@ui/Main.lua" becomes "ui/Main.lua", while a
  // name without "@" or "=" is used whole.
  detail::ProtectedCall(
      L_, 0, 0, handler, "chunk",
      EntryTrail::Intern(chunk_name.starts_with('@') || chunk_name.starts_with('=')
                             ? std::string_view(chunk_name).substr(1)
                             : std::string_view(chunk_name)));
  lua_pop(L_, 1);  // the handler
}

void LuaState::SetScriptBudget(double seconds) {
  // The old budget must go first; assignment alone would build the new one while the old still
  // existed. Zero, a negative number or NaN leaves no budget.
  budget_.reset();
  if (seconds > 0) budget_ = std::make_unique<ScriptBudget>(L_, seconds);
}

double LuaState::script_budget() const { return budget_ ? budget_->seconds() : 0; }

// The name is one raw key: "a.b" is not followed as a path, and a global supplied only by __index
// is not found. A missing or different value gives an absent function.
LuaFunction LuaState::GetFunction(const std::string& name) const {
  detail::StackGuard guard(L_);
  detail::RawGetField(L_, LUA_GLOBALSINDEX, name);
  LuaFunction function = lua_isfunction(L_, -1) ? LuaFunction(L_, -1) : LuaFunction();
  lua_pop(L_, 1);
  return function;
}

LuaTable LuaState::GetTable(const std::string& name) const {
  detail::StackGuard guard(L_);
  detail::RawGetField(L_, LUA_GLOBALSINDEX, name);
  LuaTable table = lua_istable(L_, -1) ? LuaTable(L_, -1) : LuaTable();
  lua_pop(L_, 1);
  return table;
}

detail::ClassInfo* LuaState::FindClass(std::type_index type) const {
  auto it = classes_.find(type);
  return it == classes_.end() ? nullptr : it->second.get();
}

// The first path given for a type stays; a later call with another path returns the existing
// record unchanged.
detail::ClassInfo& LuaState::ClassFor(std::type_index type, const std::string& path) {
  auto& slot = classes_[type];
  if (!slot) slot = std::make_unique<detail::ClassInfo>(this, path, type);
  return *slot;
}

std::vector<const detail::ClassInfo*> LuaState::classes() const {
  std::vector<const detail::ClassInfo*> all;
  for (const auto& [type, cls] : classes_) all.push_back(cls.get());
  return all;
}

// Adds a record even if the name is already in use.
detail::Member& LuaState::NewMember(detail::ClassInfo* cls, std::string name, int kind) {
  auto member = std::make_unique<detail::Member>();
  member->cls = cls;
  member->name = std::move(name);
  member->kind = kind;
  members_.push_back(std::move(member));
  return *members_.back();
}

}  // namespace lua
