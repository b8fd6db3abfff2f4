// The script API's census against what ships and what is tested: the
// annotation files in docs/lua-stubs/ are exactly those the bindings give,
// and the coverage test's list of members is exactly what is bound for the
// classes it names.
#include "startup/script_api_stubs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/atomic_file.h"
#include "lua/lua_state.h"
#include "tests/app/script_api_members.h"

namespace roomshell {
namespace {

namespace fs = std::filesystem;

const fs::path kStubs = fs::path(ROOMSHELL_SOURCE_DIR) / "docs" / "lua-stubs";

// The first line where two texts differ, both sides shown.
std::string FirstDifference(const std::string& shipped, const std::string& bound) {
  std::istringstream a(shipped), b(bound);
  std::string left, right;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, left));
    const bool more_b = static_cast<bool>(std::getline(b, right));
    if (!more_a && !more_b) return "no difference";
    if (!more_a || !more_b || left != right) {
      return "line " + std::to_string(line) + ": shipped \"" + (more_a ? left : "<end>") +
             "\", bound \"" + (more_b ? right : "<end>") + "\"";
    }
  }
}

TEST(ScriptApiStubsTest, TheShippedAnnotationFilesAreThoseOfTheBindings) {
  const std::map<std::string, std::string> bound = ScriptApiStubs();
  ASSERT_FALSE(bound.empty());
  std::map<std::string, std::string> shipped;
  for (const auto& entry : fs::directory_iterator(kStubs)) {
    if (entry.path().extension() == ".lua")
      shipped[entry.path().filename().string()] = common::ReadFile(entry.path());
  }
  const std::string fix =
      "\n(the bindings and docs/lua-stubs/ disagree: roomshell-release stubs --out docs/lua-stubs "
      "writes them anew)";
  for (const auto& [name, text] : bound) {
    auto found = shipped.find(name);
    if (found == shipped.end()) {
      ADD_FAILURE() << name << " is not shipped" << fix;
      continue;
    }
    EXPECT_TRUE(found->second == text)
        << name << ", " << FirstDifference(found->second, text) << fix;
  }
  for (const auto& [name, text] : shipped)
    EXPECT_TRUE(bound.contains(name)) << name << " is shipped but nothing is bound for it" << fix;
}

// Each file is Lua that the language server reads as a library, and Lua
// that runs: its tables and functions are defined where the bindings put
// them.
TEST(ScriptApiStubsTest, EveryAnnotationFileRunsAndDefinesWhatIsBound) {
  const std::vector<lua::CensusClass> census = ScriptApiCensus();
  for (const auto& [name, text] : ScriptApiStubs()) {
    SCOPED_TRACE(name);
    lua::LuaState state;
    ASSERT_NO_THROW(state.DoString(text, "@" + name));
    auto type_of = [&state](const std::string& path) {
      state.DoString("result = type(" + path + ")", "=check");
      return state.GetTable("_G").Get<std::string>("result").value_or("");
    };
    for (const lua::CensusClass& cls : census) {
      const size_t dot = cls.path.find('.');
      if (name != (dot == std::string::npos ? "globals.lua" : cls.path.substr(0, dot) + ".lua"))
        continue;
      EXPECT_EQ(type_of(cls.path), "table") << cls.path;
      for (const lua::CensusMember& member : cls.members) {
        if (member.kind != lua::CensusMember::Kind::Function &&
            member.kind != lua::CensusMember::Kind::Constructor)
          continue;
        EXPECT_EQ(type_of(cls.path + "." + member.name), "function")
            << cls.path << "." << member.name;
      }
    }
  }
}

TEST(ScriptApiStubsTest, TheCoverageListIsWhatIsBoundForItsClasses) {
  const std::vector<lua::CensusClass> census = ScriptApiCensus();
  const std::vector<std::string> names = lua::MemberNames(census);
  const std::set<std::string> bound(names.begin(), names.end());
  const std::set<std::string> listed(app_test::kScriptApiMembers.begin(),
                                     app_test::kScriptApiMembers.end());
  for (const std::string& member : listed)
    EXPECT_TRUE(bound.contains(member)) << member << " is listed but not bound";
  // Every member of a class the list names must be in it.
  std::set<std::string> classes;
  for (const std::string& member : listed) classes.insert(member.substr(0, member.rfind('.')));
  for (const lua::CensusClass& cls : census) {
    if (!classes.contains(cls.path)) continue;
    for (const lua::CensusMember& member : cls.members) {
      EXPECT_TRUE(listed.contains(cls.path + "." + member.name))
          << cls.path << "." << member.name
          << " is bound but the coverage program does not check it";
    }
  }
}

}  // namespace
}  // namespace roomshell
