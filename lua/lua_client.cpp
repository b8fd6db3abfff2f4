/*
 * Brings a script program up and takes it down again. Awake creates the state and walks the
 * virtual steps to StartProgram, which attaches the looper, runs the main script and then calls
 * its entry function. A caught failure leaves its text in start_error_ instead of escaping. The
 * component owns the state, while the looper gets only a weak reference.
 */
#include "lua/lua_client.h"

#include <exception>

#include "common/errors.h"
#include "engine/game_object.h"
#include "lua/lua_logger.h"
#include "lua/lua_looper.h"
#include "lua/native_libs.h"
#include "lua/script_budget.h"
#include "lua/script_error_sink.h"

namespace lua {

LuaClient::LuaClient() = default;
LuaClient::~LuaClient() = default;

void LuaClient::Awake() {
  // A new run of the program logs its errors in full again.
  ScriptErrorSink::ForgetRepeats();
  state_ = std::make_shared<LuaState>();
  try {
    state_->SetScriptBudget(ScriptBudget::DefaultSeconds());
    state_->SetLoader(InitLoader());
    OpenLibs();
    Bind();
    LoadLuaFiles();
    OnLoadFinished();
  } catch (const std::exception& e) {
    // The state is kept after a failure here, so luaState() can be non-null although the program
    // did not start.
    start_error_ = "start failed: " + common::ErrorTypeName(e) + ": " + e.what();
    Logger::LogError("[LuaClient] " + start_error_);
  }
}

void LuaClient::OnDestroy() {
  if (auto looper = looper_.lock()) engine::GameObject::Destroy(looper.get());
  level_loaded_.Release();
  state_.reset();
}

std::unique_ptr<LuaFileLoader> LuaClient::InitLoader() { return std::make_unique<LuaFileLoader>(); }

void LuaClient::OpenLibs() {
  OpenStandardNativeLibs(*state_);
  PreloadMimeCore(*state_);
  OpenJsonLibs(*state_);
}

void LuaClient::OnLoadFinished() { StartProgram(); }

void LuaClient::StartProgram() {
  // Attached before the script runs and kept when it fails, so a global Update set before the
  // error is still called.
  if (gameObject() != nullptr)
    looper_ = gameObject()->AddComponent<LuaLooper>(state_, weak_from_this());
  try {
    state_->DoFile(kMainScript);
  } catch (const LuaException& e) {
    start_error_ = e.what();
    ScriptErrorSink::Report(e, ScriptEntry::kMain);
    return;
  } catch (const std::exception& e) {
    start_error_ = std::string("cannot run ") + kMainScript + ": " + e.what();
    Logger::LogError("[LuaClient] " + start_error_);
    return;
  }
  // Looked up only now because running the script defines it; the handle keeps this value even if
  // the global is reassigned later.
  level_loaded_ = state_->GetFunction("OnLevelWasLoaded");
  LuaFunction main = state_->GetFunction("Main");
  if (!main) {
    start_error_ = std::string(kMainScript) + " defines no global function Main";
    Logger::LogError("[LuaClient] " + start_error_);
    return;
  }
  try {
    ScriptEntry entry(ScriptEntry::kMain);
    main.Invoke<void>();
  } catch (const LuaException& e) {
    start_error_ = e.what();
    ScriptErrorSink::Report(e, ScriptEntry::kMain);
  }
  main.Release();
}

LuaFunction LuaClient::GetGlobalFunction(const std::string& name) const {
  // Without a state the handle is absent too, and the same message is logged.
  LuaFunction fn = state_ ? state_->GetFunction(name) : LuaFunction();
  if (!fn) Logger::Log("[LuaClient] Lua function " + name + " is not defined");
  return fn;
}

void LuaClient::OnLevelWasLoaded(int level) {
  ScriptEntry entry("OnLevelWasLoaded");
  if (level_loaded_) level_loaded_.Call(level);
}

}  // namespace lua
