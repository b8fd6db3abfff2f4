// Shared fixtures of the bridge's tests: a loader serving sources from
// memory, a capture of the engine log, and a state with helpers to evaluate
// Lua expressions and collect Lua errors. Temporary directories come from
// tests/support/temp_dir.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/log.h"
#include "lua/lua_class.h"
#include "lua/lua_state.h"
#include "lua/script_error_sink.h"
#include "tests/support/temp_dir.h"

namespace lua_test {

class MemoryLoader : public lua::LuaFileLoader {
 public:
  explicit MemoryLoader(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<common::Bytes> ReadFile(const std::string& file_name) override {
    requested.push_back(file_name);
    auto it = files_.find(WithLuaExtension(file_name));
    if (it == files_.end()) return std::nullopt;
    return common::Bytes(it->second.begin(), it->second.end());
  }
  std::vector<std::string> requested;

 private:
  std::map<std::string, std::string> files_;
};

struct LogLine {
  std::string text;
  engine::LogType type;
};

class LogCapture {
 public:
  LogCapture() {
    id_ = engine::Log::Subscribe(
        [this](const std::string& text, const std::string&, engine::LogType type) {
          lines.push_back({text, type});
        });
  }
  ~LogCapture() { engine::Log::Unsubscribe(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int Count(const std::string& fragment, engine::LogType type) const {
    int n = 0;
    for (const auto& line : lines)
      n += (line.type == type && line.text.find(fragment) != std::string::npos) ? 1 : 0;
    return n;
  }
  std::vector<LogLine> lines;

 private:
  int id_ = 0;
};

// The message of the Lua error `code` raises in `state` ("" when none).
inline std::string ErrorOf(lua::LuaState& state, const std::string& code) {
  try {
    state.DoString(code, "=test");
  } catch (const lua::LuaException& e) {
    return e.what();
  }
  return "";
}

class LuaFixture : public ::testing::Test {
 protected:
  // Errors an earlier case logged are logged in full again.
  LuaFixture() { lua::ScriptErrorSink::ForgetRepeats(); }
  // The value of a Lua expression as tostring shows it.
  std::string Eval(const std::string& expression) {
    state.DoString("__result = tostring(" + expression + ")");
    lua_State* L = state.L();
    lua_getglobal(L, "__result");
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
  }
  // The message of the Lua error `code` raises ("" when it raises none).
  std::string ErrorOf(const std::string& code) { return lua_test::ErrorOf(state, code); }

  LogCapture log;
  lua::LuaState state;
};

}  // namespace lua_test
