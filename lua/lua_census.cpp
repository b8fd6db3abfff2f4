/*
 * Turns the registrations of a Lua state into a sorted description of its classes, and that
 * description into annotation text. Census walks the state's classes, then its members: functions
 * and constructors are described one overload at a time, while getters and setters are first
 * gathered by class and name and then merged into properties. TypeNames spells the types for both.
 * LuaLsStubs works from the finished census alone, so it needs no Lua state and its output depends
 * on the order Census sorted into.
 */
#include "lua/lua_census.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "lua/lua_class.h"
#include "lua/lua_shape.h"
#include "lua/lua_state.h"

namespace lua {

namespace {

using detail::CallShape;
using detail::TypeShape;

// Spells type shapes as annotation text. It keeps a reference to the state, to look up the paths
// of bound classes, so the state must outlive it.
class TypeNames {
 public:
  explicit TypeNames(const LuaState& state) : state_(state) {}

  // A callback takes precedence over a bound class, and that over the plain name; the array mark
  // and then "|nil" are added to whichever was chosen. A nullable array of strings becomes
  // "string[]|nil". Callbacks recurse through Params and Results, so a callback may take
  // callbacks.
  std::string Of(const TypeShape& shape) const {
    std::string name;
    if (shape.callback) {
      name = "fun(" + Params(shape.callback->params) + ")";
      if (!shape.callback->results.empty()) name += ": " + Results(shape.callback->results);
    } else if (shape.bound) {
      // A C++ type that was not bound into this state has no path to name, so it is spelled "any".
      const detail::ClassInfo* cls = state_.FindClass(*shape.bound);
      name = cls != nullptr ? cls->path : "any";
    } else {
      name = shape.name;
    }
    if (shape.array) name += "[]";
    // "any" and "nil" admit nil already. A callback needs the parentheses: in "fun(): string|nil"
    // the nil would belong to the result, while "(fun(): string)|nil" says that the function
    // itself may be missing.
    if (shape.nullable && name != "any" && name != "nil") {
      name = shape.callback ? "(" + name + ")|nil" : name + "|nil";
    }
    return name;
  }

 private:
  std::string Params(const std::vector<TypeShape>& params) const {
    std::string text;
    for (size_t i = 0; i < params.size(); ++i) {
      if (i > 0) text += ", ";
      text += "arg" + std::to_string(i + 1) + ": " + Of(params[i]);
    }
    return text;
  }
  std::string Results(const std::vector<TypeShape>& results) const {
    std::string text;
    for (size_t i = 0; i < results.size(); ++i) text += (i > 0 ? ", " : "") + Of(results[i]);
    return text;
  }

  const LuaState& state_;
};

// Describes one overload. An overload whose shape is not known comes back with empty lists, which
// the writers below turn into "..." and "any".
CensusMember::Overload OverloadOf(const detail::Callable& callable, const detail::ClassInfo& cls,
                                  const TypeNames& names, bool constructor) {
  const CallShape shape = callable.shape();
  CensusMember::Overload overload;
  overload.known = shape.known;
  if (!shape.known) return overload;
  size_t first = 0;
  // The first parameter counts as the object when it is a bound, non-nullable type that `cls` is
  // or derives from, so a base class's function bound on a derived class is still a method. It is
  // then left out of `params`, and the numbering starts after it: (object, string) gives one
  // parameter, arg1.
  if (!constructor && !shape.params.empty() && shape.params[0].bound && !shape.params[0].nullable &&
      cls.DerivesFrom(*shape.params[0].bound)) {
    overload.method = true;
    first = 1;
  }
  for (size_t i = first; i < shape.params.size(); ++i)
    overload.params.push_back(names.Of(shape.params[i]));
  // Taken by value, since `nullable` may be changed below without touching the shape.
  for (TypeShape result : shape.results) {
    // A constructor gives its object (or raises).
    if (constructor && result.bound) result.nullable = false;
    overload.results.push_back(names.Of(result));
  }
  return overload;
}

}  // namespace

// Works in three steps: an entry for each class, then the members, then the accessors merged into
// properties. The maps are keyed by ClassInfo pointer, whose order can differ between runs; the
// sorts at the end give a stable result.
std::vector<CensusClass> Census(const LuaState& state) {
  const TypeNames names(state);
  std::map<const detail::ClassInfo*, CensusClass> by_class;
  for (const detail::ClassInfo* cls : state.classes()) {
    CensusClass& entry = by_class[cls];
    entry.path = cls->path;
    if (cls->parent != nullptr) entry.parent = cls->parent->path;
  }
  // Getters and setters are members of their own; a name with both is a
  // property, a getter alone a read-only one.
  std::map<std::pair<const detail::ClassInfo*, std::string>, std::set<int>> accessors;
  // The key is the same as in `accessors`, so that a property's type can be found again when its
  // kinds are merged.
  std::map<std::pair<const detail::ClassInfo*, std::string>, std::string> getter_types;
  for (const auto& member : state.members()) {
    // Members of a class that state.classes() does not list are skipped; this also guarantees that
    // by_class[key.first] further down finds an existing entry.
    auto found = by_class.find(member->cls);
    if (found == by_class.end()) continue;
    if (member->kind == detail::kFunction || member->kind == detail::kConstructor) {
      CensusMember entry;
      entry.name = member->name;
      entry.kind = member->kind == detail::kConstructor ? CensusMember::Kind::Constructor
                                                        : CensusMember::Kind::Function;
      for (const auto& overload : member->overloads) {
        entry.overloads.push_back(
            OverloadOf(*overload, *member->cls, names, member->kind == detail::kConstructor));
      }
      found->second.members.push_back(std::move(entry));
      continue;
    }
    const auto key = std::make_pair(member->cls, member->name);
    accessors[key].insert(member->kind);
    if (member->kind == detail::kGetter || member->kind == detail::kStaticGetter) {
      // The first overload is enough: AddMember refuses to bind the same accessor twice.
      const CallShape shape =
          member->overloads.empty() ? CallShape{} : member->overloads.front()->shape();
      getter_types[key] =
          shape.known && !shape.results.empty() ? names.Of(shape.results[0]) : "any";
    }
  }
  for (const auto& [key, kinds] : accessors) {
    CensusMember entry;
    entry.name = key.second;
    // A static getter makes the name static, and the setter is then looked for among the static
    // ones. Kinds {kStaticGetter, kStaticSetter} give StaticProperty, {kGetter} gives ReadOnly.
    const bool is_static = kinds.contains(detail::kStaticGetter);
    const bool writable = kinds.contains(is_static ? detail::kStaticSetter : detail::kSetter);
    if (is_static) {
      entry.kind =
          writable ? CensusMember::Kind::StaticProperty : CensusMember::Kind::StaticReadOnly;
    } else {
      entry.kind = writable ? CensusMember::Kind::Property : CensusMember::Kind::ReadOnly;
    }
    auto type = getter_types.find(key);
    // A name with a setter but no getter has no recorded type.
    entry.type = type != getter_types.end() ? type->second : "any";
    by_class[key.first].members.push_back(std::move(entry));
  }
  std::vector<CensusClass> census;
  for (auto& [cls, entry] : by_class) {
    // A class without a path has no name to be declared under.
    if (entry.path.empty()) continue;
    std::sort(entry.members.begin(), entry.members.end(),
              [](const CensusMember& a, const CensusMember& b) { return a.name < b.name; });
    census.push_back(std::move(entry));
  }
  std::sort(census.begin(), census.end(),
            [](const CensusClass& a, const CensusClass& b) { return a.path < b.path; });
  return census;
}

// An overloaded function gives one name, as does a property with both getter and setter. The order
// is the census's: by class path, then by member.
std::vector<std::string> MemberNames(const std::vector<CensusClass>& census) {
  std::vector<std::string> names;
  for (const CensusClass& cls : census)
    for (const CensusMember& member : cls.members) names.push_back(cls.path + "." + member.name);
  return names;
}

namespace {

// The part before the first dot picks the file: "nimbra.host.LuaNetClient" goes to "nimbra.lua",
// and a path with no dot to "globals.lua".
std::string FileOf(const std::string& path) {
  const size_t dot = path.find('.');
  return dot == std::string::npos ? "globals.lua" : path.substr(0, dot) + ".lua";
}

// Functions and constructors get no words: LuaLsStubs skips them before it asks, as they are
// written as functions and not as fields.
const char* KindWords(CensusMember::Kind kind) {
  switch (kind) {
    case CensusMember::Kind::Property:
      return "property";
    case CensusMember::Kind::ReadOnly:
      return "read-only property";
    case CensusMember::Kind::StaticProperty:
      return "static property";
    case CensusMember::Kind::StaticReadOnly:
      return "static, read-only";
    case CensusMember::Kind::Constructor:
    case CensusMember::Kind::Function:
      break;
  }
  return "";
}

// "fun(self: X, arg1: string): integer" for an overload after the first.
std::string OverloadType(const CensusClass& cls, const CensusMember::Overload& overload) {
  // Must agree with what WriteFunction writes for an unknown first overload: any arguments, one
  // result of any type.
  if (!overload.known) return "fun(...): any";
  std::string text = "fun(";
  bool first = true;
  if (overload.method) {
    text += "self: " + cls.path;
    first = false;
  }
  // The number comes from `i` and not from the position in the text, so the first parameter after
  // "self" is still arg1. `first` only decides about the comma.
  for (size_t i = 0; i < overload.params.size(); ++i) {
    text += (first ? "" : ", ") + std::string("arg") + std::to_string(i + 1) + ": " +
            overload.params[i];
    first = false;
  }
  text += ")";
  for (size_t i = 0; i < overload.results.size(); ++i)
    text += (i == 0 ? ": " : ", ") + overload.results[i];
  return text;
}

// The first overload becomes the declaration and the others "---@overload" lines above it. The
// member must have at least one overload; LuaLsStubs checks that before calling.
void WriteFunction(std::ostringstream& out, const CensusClass& cls, const CensusMember& member) {
  const CensusMember::Overload& main = member.overloads.front();
  out << "\n";
  if (!main.known) {
    out << "---@param ... any\n---@return any\n";
  } else {
    for (size_t i = 0; i < main.params.size(); ++i)
      out << "---@param arg" << (i + 1) << " " << main.params[i] << "\n";
    for (const std::string& result : main.results) out << "---@return " << result << "\n";
  }
  for (size_t i = 1; i < member.overloads.size(); ++i)
    out << "---@overload " << OverloadType(cls, member.overloads[i]) << "\n";
  // With ":" Lua supplies self by itself, which is why no "---@param" line is written for the
  // object.
  out << "function " << cls.path << (main.method ? ":" : ".") << member.name << "(";
  if (!main.known) {
    out << "...";
  } else {
    for (size_t i = 0; i < main.params.size(); ++i) out << (i > 0 ? ", " : "") << "arg" << (i + 1);
  }
  out << ") end\n";
}

}  // namespace

// Needs two passes over the classes: the table declarations stand at the top of a file, so they
// must be known before its first class is written.
std::map<std::string, std::string> LuaLsStubs(const std::vector<CensusClass>& census) {
  std::map<std::string, std::ostringstream> files;
  std::map<std::string, std::set<std::string>> tables;  // per file, the tables to declare
  for (const CensusClass& cls : census) {
    const std::string file = FileOf(cls.path);
    // Collects each proper prefix of the path: "nimbra.host.LuaNetClient" gives "nimbra" and
    // "nimbra.host". The set sorts a prefix before anything longer that starts with it, so an
    // outer table is declared before the one inside it.
    for (size_t dot = cls.path.find('.'); dot != std::string::npos;
         dot = cls.path.find('.', dot + 1)) {
      tables[file].insert(cls.path.substr(0, dot));
    }
  }
  for (const CensusClass& cls : census) {
    const std::string file = FileOf(cls.path);
    std::ostringstream& out = files[file];
    // Nothing written yet means that this is the file's first class, so the header and the tables
    // come first.
    if (out.tellp() == 0) {
      out << kLuaLsStubsHeader;
      if (!tables[file].empty()) out << "\n";
      for (const std::string& table : tables[file]) out << table << " = {}\n";
    }
    out << "\n---@class " << cls.path;
    if (!cls.parent.empty()) out << " : " << cls.parent;
    out << "\n";
    // Field annotations belong to the "---@class" block, so they have to come before the table
    // assignment that ends it; functions follow after it, once the table exists.
    for (const CensusMember& member : cls.members) {
      if (member.kind == CensusMember::Kind::Function ||
          member.kind == CensusMember::Kind::Constructor) {
        continue;
      }
      out << "---@field " << member.name << " " << member.type << " " << KindWords(member.kind)
          << "\n";
    }
    out << cls.path << " = {}\n";
    for (const CensusMember& member : cls.members) {
      // Properties carry no overloads, so this test picks out the functions and constructors.
      if (!member.overloads.empty()) WriteFunction(out, cls, member);
    }
  }
  std::map<std::string, std::string> texts;
  for (auto& [name, out] : files) texts[name] = out.str();
  return texts;
}

}  // namespace lua
