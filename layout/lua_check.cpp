/*
 * Compiles Lua sources without running them and matches the module names they require against the
 * release's Lua files. CheckLua drives it: each file goes through the Lua parser first, then
 * StaticRequires scans the same text, and each name found is tried as a built-in library and then,
 * through RequiredFileName, as a file name. The scan is a small hand-written lexer that knows just
 * enough Lua to step over comments and strings. The first failure throws, so one run reports one
 * problem.
 */
#include "layout/lua_check.h"

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "common/errors.h"
#include "secure/secure_release_crypto.h"

namespace roomshell::release {

namespace fs = std::filesystem;

namespace {

// Where a long bracket opened at `at` ("[[", "[==[") ends, or npos when
// `at` opens none; `level` gets its number of '='.
size_t LongBracket(std::string_view s, size_t at, size_t& level) {
  // For "[==[" at 0, `i` stops at 3, `level` becomes 2 and the result is 4, the first character of
  // the body. `level` is left alone when no bracket opens.
  if (at >= s.size() || s[at] != '[') return std::string_view::npos;
  size_t i = at + 1;
  while (i < s.size() && s[i] == '=') ++i;
  if (i >= s.size() || s[i] != '[') return std::string_view::npos;
  level = i - at - 1;
  return i + 1;
}

// Takes the body start and level from LongBracket. Only a close with the same number of '=' ends
// the bracket, so "]]" inside "[==[" is plain text. An unclosed bracket runs to the end of the
// source.
size_t LongBracketEnd(std::string_view s, size_t from, size_t level) {
  const std::string close = "]" + std::string(level, '=') + "]";
  size_t end = s.find(close, from);
  return end == std::string_view::npos ? s.size() : end + close.size();
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Each branch below must move `i` forward and keep `line` in step with the newlines it jumps over,
// since `line` ends up in the error messages.
std::vector<StaticRequire> StaticRequires(std::string_view s) {
  std::vector<StaticRequire> found;
  int line = 1;
  auto count_lines = [&](size_t from, size_t to) {
    // `to` is clamped because the string scan can step past the end when a backslash is the last
    // character.
    line += static_cast<int>(std::count(s.begin() + static_cast<ptrdiff_t>(from),
                                        s.begin() + static_cast<ptrdiff_t>(std::min(to, s.size())),
                                        '\n'));
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    size_t level = 0;
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t body = LongBracket(s, i + 2, level);
      // A line comment ends on its newline, not after it, so the main loop sees that newline and
      // counts it.
      size_t end = body != std::string_view::npos ? LongBracketEnd(s, body, level)
                                                  : std::min(s.find('\n', i), s.size());
      count_lines(i, end);
      i = end;
      continue;
    }
    if (c == '[' && LongBracket(s, i, level) != std::string_view::npos) {
      size_t end = LongBracketEnd(s, LongBracket(s, i, level), level);
      count_lines(i, end);
      i = end;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // Stepping over whole strings keeps a require mentioned inside one from being reported.
      size_t j = i + 1;
      while (j < s.size() && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      count_lines(i, j);
      i = j + 1;
      continue;
    }
    if (c == '\n') ++line;
    // Both neighbours are checked, so neither "prerequire" nor "require_all" matches.
    if (s.compare(i, 7, "require") == 0 && (i == 0 || !IsNameChar(s[i - 1])) &&
        (i + 7 >= s.size() || !IsNameChar(s[i + 7]))) {
      size_t j = i + 7;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      if (j < s.size() && s[j] == '(') {
        ++j;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      }
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        const char quote = s[j];
        const size_t end = s.find(quote, j + 1);
        if (end != std::string_view::npos) {
          std::string name(s.substr(j + 1, end - j - 1));
          // Names with a backslash are dropped, since escapes are not decoded here and the raw
          // text would not be the real module name.
          if (name.find_first_of("\\\n") == std::string::npos) found.push_back({name, line});
          i = end + 1;
          continue;
        }
      }
      i += 7;
      continue;
    }
    ++i;
  }
  return found;
}

std::string RequiredFileName(const std::string& module) {
  std::string path = module;
  // The dots are replaced before ".lua" is added, or the extension's own dot would become a slash
  // too.
  std::replace(path.begin(), path.end(), '.', '/');
  try {
    return SecureReleaseCrypto::LuaPath(path + ".lua");
  } catch (const std::exception&) {
    // A name LuaPath rejects becomes an empty string, which CheckLua treats as not found.
    return {};
  }
}

bool IsBuiltinModule(const std::string& module) {
  // The array size must match the list: a larger size would leave null pointers, which the
  // comparison below must not meet.
  static const std::array<const char*, 17> kBuiltin = {
      "string", "table", "math", "io",     "os",   "coroutine", "debug", "package",   "bit",
      "jit",    "ffi",   "pb",   "struct", "lpeg", "mime.core", "cjson", "cjson.safe"};
  if (module.starts_with("jit.")) return true;
  return std::find_if(kBuiltin.begin(), kBuiltin.end(),
                      [&](const char* name) { return module == name; }) != kBuiltin.end();
}

void CheckLua(const ModuleContent& content, const std::set<std::string, std::less<>>& release_lua,
              const std::function<std::string(const fs::path&)>& shown) {
  std::map<std::string, fs::path> sources(content.lua_sources.begin(), content.lua_sources.end());
  std::unique_ptr<lua_State, void (*)(lua_State*)> L(luaL_newstate(), lua_close);
  if (!L) throw common::InvalidOperationException("cannot make a Lua state to check the sources");
  for (const PackEntry& file : content.lua) {
    auto source = sources.find(file.name);
    // Entries without a recorded source are reported under their packed name.
    const std::string name = source != sources.end() ? shown(source->second) : file.name;
    const std::string chunk = "@" + name;
    const int rc = luaL_loadbuffer(L.get(), reinterpret_cast<const char*>(file.data.data()),
                                   file.data.size(), chunk.c_str());
    if (rc != 0) {
      const char* message = lua_tostring(L.get(), -1);
      throw common::InvalidDataException(message != nullptr ? message
                                                            : name + ": does not compile");
    }
    // A successful load leaves the compiled function on the stack; it is dropped uncalled so the
    // stack does not grow with each file.
    lua_pop(L.get(), 1);
    const std::string_view text(reinterpret_cast<const char*>(file.data.data()), file.data.size());
    for (const StaticRequire& req : StaticRequires(text)) {
      if (IsBuiltinModule(req.module)) continue;
      const std::string wanted = RequiredFileName(req.module);
      if (!wanted.empty() && release_lua.contains(wanted)) continue;
      throw common::InvalidDataException(name + ":" + std::to_string(req.line) + ": require \"" +
                                         req.module + "\": no module of the release has " +
                                         (wanted.empty() ? req.module : wanted));
    }
  }
}

}  // namespace roomshell::release
