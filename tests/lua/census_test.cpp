// The census of a state's bindings and the annotation files written from
// it, on classes bound here: which members are methods (obj:Name) and which
// are static, overloads, properties by their accessors, the Lua types of
// values, objects, arrays, optionals and callbacks, functions that read
// their own arguments, and inheritance.
#include "lua/lua_census.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lua/lua_class.h"
#include "lua/lua_state.h"

namespace {

// Serves as the base in the inheritance case. Its members are listed under game.Shape alone; the
// stub of Tile names the base after a colon and repeats neither label nor Area.
struct Shape : std::enable_shared_from_this<Shape> {
  virtual ~Shape() = default;
  std::string label;
  double Area() const { return 0; }
};

// Has one member for each kind of binding the census must describe. The bodies are placeholders:
// the test reads the types the bindings declare and calls none of these from Lua.
struct Tile : Shape {
  int size = 1;
  static inline int count = 0;
  static inline const std::string kKind = "tile";
  // A pointer may be null, so the stub returns game.Tile|nil; the reference from Self below gives
  // plain game.Tile.
  Tile* Next() { return nullptr; }
  Tile& Self() { return *this; }
  void Resize(int to) { size = to; }
  // Bound second, so it becomes the ---@overload line, with self spelled out, while the
  // one-argument form supplies the stub's own parameters.
  void Resize(int w, int h) { size = w * h; }
  std::vector<std::string> Names() const { return {}; }
  // The optional parameter becomes string|nil, and the tuple is spread over two ---@return lines,
  // boolean first.
  static std::tuple<bool, std::string> Check(const std::optional<std::string>&) { return {}; }
  void OnDone(std::function<void(int, const std::string&)>) {}
  // Bound with Static, yet its first parameter is a Tile, so the stub takes that as self and
  // writes game.Tile:Copy() with no arguments. Check has no such parameter and keeps the dot.
  static std::shared_ptr<Tile> Copy(const Tile&) { return nullptr; }
};

struct Plain {};

// Gets the bare lua_State, so there is no signature to take types from and the stub falls back to
// "... any".
int Raw(lua_State*) { return 0; }

TEST(CensusTest, TheStubsSayWhatTheBindingsTakeAndGive) {
  lua::LuaState state;
  lua::Class<Shape>(state, "game.Shape").Field("label", &Shape::label).Method("Area", &Shape::Area);
  // The two casts on Resize each pick one overload, since &Tile::Resize alone names both.
  lua::Class<Tile>(state, "game.Tile")
      .Inherits<Shape>()
      .Constructor<>()
      .ReadOnlyField("size", &Tile::size)
      .StaticField("count", &Tile::count)
      .StaticReadOnlyField("kKind", &Tile::kKind)
      .Method("Next", &Tile::Next)
      .Method("Self", &Tile::Self)
      .Method("Resize", static_cast<void (Tile::*)(int)>(&Tile::Resize))
      .Method("Resize", static_cast<void (Tile::*)(int, int)>(&Tile::Resize))
      .Method("Names", &Tile::Names)
      .Static("Check", &Tile::Check)
      .Method("OnDone", &Tile::OnDone)
      .Static("Copy", &Tile::Copy)
      .Raw("Raw", &Raw);
  lua::Class<Plain>(state, "Plain");  // a global class without members

  const std::vector<lua::CensusClass> census = lua::Census(state);
  // Sorted by byte, so capitals come first and Self precedes count. Resize appears once though
  // bound twice, New stands for the constructor, and Plain adds nothing.
  const std::vector<std::string> names = lua::MemberNames(census);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "game.Shape.Area", "game.Shape.label", "game.Tile.Check", "game.Tile.Copy",
                       "game.Tile.Names", "game.Tile.New", "game.Tile.Next", "game.Tile.OnDone",
                       "game.Tile.Raw", "game.Tile.Resize", "game.Tile.Self", "game.Tile.count",
                       "game.Tile.kKind", "game.Tile.size"}));

  // The part before the dot picks the file: game.Tile goes to game.lua, and Plain, having no dot,
  // to globals.lua.
  const std::map<std::string, std::string> stubs = lua::LuaLsStubs(census);
  ASSERT_EQ(stubs.size(), 2u);
  EXPECT_EQ(stubs.at("globals.lua"),
            "---@meta\n"
            "-- The script API's classes as roomshell binds them: written by\n"
            "-- `roomshell-release stubs` from the bindings, not by hand.\n"
            "\n---@class Plain\nPlain = {}\n");
  // Compared as one text, so order and blank lines count. The table game is created before the
  // classes assigned into it.
  EXPECT_EQ(stubs.at("game.lua"),
            R"(---@meta
-- The script API's classes as roomshell binds them: written by
-- `roomshell-release stubs` from the bindings, not by hand.

game = {}

---@class game.Shape
---@field label string property
game.Shape = {}

---@return number
function game.Shape:Area() end

---@class game.Tile : game.Shape
---@field count integer static property
---@field kKind string static, read-only
---@field size integer read-only property
game.Tile = {}

---@param arg1 string|nil
---@return boolean
---@return string
function game.Tile.Check(arg1) end

---@return game.Tile|nil
function game.Tile:Copy() end

---@return string[]
function game.Tile:Names() end

---@return game.Tile
function game.Tile.New() end

---@return game.Tile|nil
function game.Tile:Next() end

---@param arg1 (fun(arg1: integer, arg2: string))|nil
function game.Tile:OnDone(arg1) end

---@param ... any
---@return any
function game.Tile.Raw(...) end

---@param arg1 integer
---@overload fun(self: game.Tile, arg1: integer, arg2: integer)
function game.Tile:Resize(arg1) end

---@return game.Tile
function game.Tile:Self() end
)");
}

}  // namespace
