// Binding semantics seen from Lua: module paths, overloads, properties,
// constructors, inheritance, object identity and ownership, and the errors
// that name the class and member.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lua/lua_class.h"
#include "lua_test_support.h"

namespace {

// Registers small C++ classes with a Lua state through lua::Class, then runs Lua text against them
// and checks the result, the error message or the C++ object afterwards. BindingTest registers
// Counter, Node and Button before each of its tests. Counter is owned by Lua when a script makes
// one, while Node and Button are held weakly and made in C++. Eval gives a result as text and
// ErrorOf gives the message a chunk raised, so tables of expressions can be checked in one loop.
// Counter's static members outlive each Lua state, so a test that changes shared_setting has to
// put it back.
class Counter : public std::enable_shared_from_this<Counter> {
 public:
  Counter() = default;
  Counter(std::string label, int start) : label(std::move(label)), value(start) {}

  int Add(int n) { return value += n; }
  std::string Add(const std::string& text) { return label += text; }
  // Adds the product, so a call that reaches the wrong overload shows in the result: from 3,
  // Add(2, 5) gives 13.
  int Add(int a, int b) { return value += a * b; }
  int Value() const { return value; }
  // Throws a standard exception, which has to reach the script as an ordinary Lua error that
  // carries the same text.
  void Fail() { throw std::runtime_error("counter failed on purpose"); }

  static int Twice(int n) { return 2 * n; }
  static std::string Twice(const std::string& s) { return s + s; }

  std::string label;
  int value = 0;
  // Shared by the whole test process, not by one Lua state.
  static inline int shared_setting = 5;
  static inline const std::string kName = "counter";
  // Weak, so that watching a counter does not keep it alive; it expires once Lua has let go of the
  // last reference.
  static inline std::weak_ptr<Counter> tracked;
};

// A scene-owned object: Lua holds it weakly.
class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(std::string name) : name(std::move(name)) {}
  // Makes the class polymorphic, so a Node pointer can tell at run time that it points to a
  // Button.
  virtual ~Node() = default;
  const std::string& Name() const { return name; }
  void Rename(const std::string& to) { name = to; }
  // Reports a flag that the tests set by hand, which lets an object be destroyed for Lua while C++
  // still owns it.
  bool IsDestroyed() const { return destroyed; }
  std::string name;
  bool destroyed = false;
};

// A derived class with members the base lacks, so a call to Click succeeds only if the binding
// finds the object's real class.
class Button : public Node {
 public:
  using Node::Node;
  int clicks = 0;
  void Click() { ++clicks; }
  // Returns the object itself as a const reference to its base, the hardest form in which to
  // recognise an object that Lua already holds.
  const Node& Self() const { return *this; }
  // The values are consecutive, so adding 1 to Plain in Lua gives Toggle.
  enum class Kind { Plain = 1, Toggle = 2 };
  Kind kind = Kind::Plain;
};

// Gives each test the state of LuaFixture with the three classes already registered in it.
class BindingTest : public lua_test::LuaFixture {
 protected:
  void SetUp() override {
    // The casts are needed because the name of an overloaded member does not say which function is
    // meant. Each repeated Method or Static call under one name adds an overload to that name.
    lua::Class<Counter>(state, "nimbra.client.Counter")
        .Constructor<>()
        .Constructor<std::string, int>()
        .Method("Add", static_cast<int (Counter::*)(int)>(&Counter::Add))
        .Method("Add", static_cast<std::string (Counter::*)(const std::string&)>(&Counter::Add))
        .Method("Add", static_cast<int (Counter::*)(int, int)>(&Counter::Add))
        .Method("Fail", &Counter::Fail)
        .Static("Twice", static_cast<int (*)(int)>(&Counter::Twice))
        .Static("Twice", static_cast<std::string (*)(const std::string&)>(&Counter::Twice))
        .Static("Track", [](const std::shared_ptr<Counter>& c) { Counter::tracked = c; })
        .Raw("CountArgs",
             [](lua_State* L) {
               // lua_gettop counts every stack slot, nil ones too, so a nil in the middle of the
               // arguments is still counted. The returned 1 tells Lua how many results were
               // pushed.
               lua_pushinteger(L, lua_gettop(L));
               return 1;
             })
        .Raw("RawFail", [](lua_State* L) { return luaL_error(L, "raw member failed"); })
        .Field("value", &Counter::value)
        .Field("label", &Counter::label)
        .ReadOnly("Value", &Counter::Value)
        .ReadOnly("Broken",
                  [](const Counter&) -> int { throw std::runtime_error("getter failed"); })
        .StaticField("shared", &Counter::shared_setting)
        .StaticReadOnlyField("NAME", &Counter::kName);
    lua::Class<Node>(state, "Node")
        .HeldWeakly()  // IsDestroyed() tells destroyed nodes apart
        .Property("name", &Node::Name, &Node::Rename)
        .Method("Rename", &Node::Rename);
    // Only Button's own members are listed; name and Rename must come from Node through Inherits.
    lua::Class<Button>(state, "ui.Button")
        .Inherits<Node>()
        .Method("Click", &Button::Click)
        .Method("Self", &Button::Self)
        .Field("kind", &Button::kind);
  }
};

// One row of a table test. CallsResolveOverloadsByCountAndType compares expected with the whole
// result, while ErrorsNameClassAndMember looks for it anywhere in the message.
struct Case {
  const char* expression;
  const char* expected;
};

TEST_F(BindingTest, CallsResolveOverloadsByCountAndType) {
  // Every row makes its own counter, so no row depends on another. Starting from 3, Add(2.9) adds
  // 2 and gives 5, and Add(-2.9) adds -2 and gives 1. The row that calls Counter.Add with a dot
  // passes the object by hand, which must work the same as the colon form.
  const Case cases[] = {
      {"nimbra.client.Counter.New():Add(2)", "2"},
      {"nimbra.client.Counter.New('a', 3):Add(4)", "7"},
      {"nimbra.client.Counter.New('a', 3):Add('b')", "ab"},
      {"nimbra.client.Counter.New('a', 3):Add(2, 5)", "13"},
      {"nimbra.client.Counter.New('a', 3):Add(2.9)", "5"},  // numbers truncate toward zero
      {"nimbra.client.Counter.New('a', 3):Add(-2.9)", "1"},
      {"nimbra.client.Counter.Twice(4)", "8"},
      {"nimbra.client.Counter.Twice('ab')", "abab"},
      {"nimbra.client.Counter.Add(nimbra.client.Counter.New('x', 1), 1)", "2"},
      {"nimbra.client.Counter.CountArgs(1, nil, 'x')", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
}

TEST_F(BindingTest, PropertiesAreFields) {
  // The variable c is left global on purpose, because the Eval calls below run as separate chunks
  // and could not see a local.
  state.DoString(R"(
    c = nimbra.client.Counter.New('a', 3)
    c.value = 10
    c.label = c.label .. 'z'
    nimbra.client.Counter.shared = 42
  )");
  EXPECT_EQ(Eval("c.value"), "10");
  // value is the field and Value the read-only getter; they differ only in case and must both show
  // the same number.
  EXPECT_EQ(Eval("c.Value"), "10");
  EXPECT_EQ(Eval("c.label"), "az");
  // Checks the C++ variable itself: an assignment that merely stored 42 in the Lua class table
  // would pass the Eval below but fail here.
  EXPECT_EQ(Counter::shared_setting, 42);
  EXPECT_EQ(Eval("nimbra.client.Counter.shared"), "42");
  EXPECT_EQ(Eval("nimbra.client.Counter.NAME"), "counter");
  EXPECT_EQ(Eval("c.NAME"), "counter");  // statics read through an instance too
  // Reading an unknown member gives nil, whereas writing one is an error, as
  // ErrorsNameClassAndMember checks.
  EXPECT_EQ(Eval("c.nothing"), "nil");
  Counter::shared_setting = 5;
}

TEST_F(BindingTest, ErrorsNameClassAndMember) {
  // A colon call passes the object as first argument, so the list of types begins with the class
  // name; Counter.Add(1) has no object and lists only number. The last two rows, 1e20 and NaN,
  // have no int value, and converting them in C++ would be undefined, so they must be refused
  // before the conversion.
  const Case cases[] = {
      {"nimbra.client.Counter.New():Add(true)",
       "test:1: invalid arguments to nimbra.client.Counter.Add: got (nimbra.client.Counter, "
       "boolean)"},
      {"nimbra.client.Counter.Add(1)",
       "invalid arguments to nimbra.client.Counter.Add: got (number)"},
      {"nimbra.client.Counter.Twice()", "invalid arguments to nimbra.client.Counter.Twice: got ()"},
      {"nimbra.client.Counter.New(1, 2, 3)",
       "invalid arguments to constructor nimbra.client.Counter.New: got (number, number, number)"},
      {"nimbra.client.Counter.New().Value = 3",
       "property nimbra.client.Counter.Value is read-only"},
      {"nimbra.client.Counter.NAME = 'x'", "property nimbra.client.Counter.NAME is read-only"},
      {"nimbra.client.Counter.New().value = 'x'",
       "invalid value (string) for property nimbra.client.Counter.value"},
      {"nimbra.client.Counter.shared = {}",
       "invalid value (table) for property nimbra.client.Counter.shared"},
      {"nimbra.client.Counter.New().nosuch = 1", "nimbra.client.Counter has no member nosuch"},
      {"nimbra.client.Counter.nosuch = 1", "nimbra.client.Counter has no member nosuch"},
      {"nimbra.client.Counter.New():Fail()", "test:1: counter failed on purpose"},
      {"nimbra.client.Counter.RawFail()", "test:1: raw member failed"},
      {"local x = nimbra.client.Counter.New().Broken", "test:1: getter failed"},
      {"nimbra.client.Counter.New():Add(1e20)", "number out of range for an integer argument"},
      {"nimbra.client.Counter.New():Add(0/0)", "number out of range for an integer argument"},
  };
  for (const auto& c : cases) {
    std::string error = ErrorOf(c.expression);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.expression << "\n  gave: " << error;
  }
}

TEST_F(BindingTest, LuaOwnsWhatNewMakes) {
  // The local c ends with the chunk, which leaves the global keep as the only strong reference to
  // the counter.
  state.DoString(
      "local c = nimbra.client.Counter.New('a', 1); nimbra.client.Counter.Track(c); keep = c");
  ASSERT_FALSE(Counter::tracked.expired());
  // A full collection while keep still refers to the object must not free it; without this step
  // the later expiry would prove less.
  state.CollectGarbage();
  EXPECT_FALSE(Counter::tracked.expired());
  state.DoString("keep = nil");
  state.CollectGarbage();
  EXPECT_TRUE(Counter::tracked.expired());
}

// Lua compares userdata used as table keys by identity and ignores __eq, so a second userdata for
// the same object would miss entries stored under the first.
TEST_F(BindingTest, OneObjectIsOneUserdata) {
  auto node = std::make_shared<Node>("n");
  state.SetGlobal("a", node);
  // Pushes a raw pointer to the object that was just pushed as a shared_ptr; both must find the
  // same userdata.
  state.SetGlobal("b", node.get());
  EXPECT_EQ(Eval("rawequal(a, b)"), "true");
  state.DoString("seen = {}; seen[a] = 1");
  EXPECT_EQ(Eval("seen[b]"), "1");
}

TEST_F(BindingTest, DerivedObjectsUseTheirOwnClassAndInheritTheBase) {
  auto button = std::make_shared<Button>("ok");
  state.SetGlobal("node", static_cast<Node*>(button.get()));  // pushed as its base
  // Click exists only on Button and Rename only on Node, so this line needs both the real class
  // and its base. The name goes from ok to OK, and then to OK!.
  state.DoString("node:Click(); node:Rename('OK'); node.name = node.name .. '!'");
  EXPECT_EQ(button->clicks, 1);
  EXPECT_EQ(button->name, "OK!");
  // The pattern keeps the leading letters, digits and dots of the printed form, which drops
  // whatever follows the class name.
  EXPECT_EQ(Eval("tostring(node):match('^[%w%.]+')"), "ui.Button");
  EXPECT_EQ(Eval("rawequal(node:Self(), node)"), "true");  // a const reference result
  state.DoString("node.kind = node.kind + 1");
  EXPECT_EQ(button->kind, Button::Kind::Toggle);
}

TEST_F(BindingTest, FinalisingByHandLeavesAnUnusableObject) {
  auto node = std::make_shared<Node>("n");
  state.SetGlobal("node", node);
  // Any script can reach __gc through the metatable, so a second call must find nothing left to
  // destroy.
  EXPECT_EQ(ErrorOf("getmetatable(node).__gc(node); getmetatable(node).__gc(node)"), "");
  // The argument is listed as plain userdata, not as Node: after finalising, the value no longer
  // counts as an object of any class.
  EXPECT_NE(ErrorOf("node:Rename('x')").find("got (userdata, string)"), std::string::npos);
  // The test's own pointer is the only owner left, so the two finaliser calls neither leaked a
  // reference nor dropped one too many.
  EXPECT_EQ(node.use_count(), 1);
}

TEST_F(BindingTest, DestroyedObjectsAreNoLongerUsable) {
  // Gone from C++, or still there but destroyed: both refuse every use.
  for (bool release : {true, false}) {
    // Made anew on each pass, since the first pass frees the object and the second only marks it
    // destroyed.
    auto node = std::make_shared<Button>("n");
    state.SetGlobal("node", node);
    EXPECT_EQ(Eval("node.name"), "n");
    if (release)
      node.reset();
    else
      node->destroyed = true;
    // Reading or writing a member of a destroyed object gives the message Lua gives for nil, while
    // a method call says that the object has been destroyed.
    EXPECT_EQ(ErrorOf("return node.name"), "test:1: attempt to index name on a nil value");
    EXPECT_NE(ErrorOf("node.name = 'x'").find("attempt to index name on a nil value"),
              std::string::npos);
    EXPECT_NE(ErrorOf("node:Rename('x')").find("Node.Rename: the object has been destroyed"),
              std::string::npos);
    // The message names the class that declares the method: Node for the inherited Rename,
    // ui.Button for Click.
    EXPECT_NE(ErrorOf("node:Click()").find("ui.Button.Click: the object has been destroyed"),
              std::string::npos);
    // Turning the value into text is the one use that still works, so a script can log a dead
    // object.
    EXPECT_NE(Eval("node").find("(destroyed)"), std::string::npos);
  }
}

TEST_F(BindingTest, LuaDoesNotKeepWeaklyHeldObjectsAlive) {
  auto node = std::make_shared<Node>("n");
  std::weak_ptr<Node> watch = node;
  state.SetGlobal("node", node);
  // Drops the only strong pointer while the Lua global still exists; the object must go at once,
  // without waiting for a collection.
  node.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(BindingTest, ObjectArgumentsMatchTheirClassOrAnyBase) {
  // Registers Counter again under the path it already has, which adds the two functions and keeps
  // its earlier members; New is still used below.
  lua::Class<Counter>(state, "nimbra.client.Counter")
      .Static("NameOf", [](const Node& n) { return n.name; })
      .Static("NameOrNone", [](Node* n) { return n != nullptr ? n->name : std::string("none"); });
  auto button = std::make_shared<Button>("b");
  state.SetGlobal("button", button);
  EXPECT_EQ(Eval("nimbra.client.Counter.NameOf(button)"), "b");
  EXPECT_EQ(Eval("nimbra.client.Counter.NameOrNone(nil)"), "none");
  // A reference parameter cannot stand for nothing, so nil does not match it, while the pointer
  // parameter of NameOrNone takes nil as nullptr.
  EXPECT_NE(ErrorOf("nimbra.client.Counter.NameOf(nil)").find("got (nil)"), std::string::npos);
  EXPECT_NE(ErrorOf("nimbra.client.Counter.NameOf(nimbra.client.Counter.New())")
                .find("got (nimbra.client.Counter)"),
            std::string::npos);
}

TEST(BindingPaths, ClassesLiveAtTheirLuaPaths) {
  // A bare state without the fixture, so the classes can be given other paths than in BindingTest.
  lua::LuaState state;
  lua::Class<Counter>(state, "nimbra.host.ResourcesManager")
      .Static("Twice", static_cast<int (*)(int)>(&Counter::Twice));
  lua::Class<Node>(state, "GameApplication").HeldWeakly();
  state.DoString(R"(
    assert(type(nimbra.host.ResourcesManager) == 'table')
    assert(nimbra.host.ResourcesManager.Twice(2) == 4)
    assert(type(GameApplication) == 'table')
  )");
  // In one state a C++ class has one Lua path. Counter already lives at
  // nimbra.host.ResourcesManager, so a second path is refused.
  EXPECT_THROW(lua::Class<Counter>(state, "Elsewhere"), std::logic_error);
}

// Objects Lua keeps alive that can still end first (UI objects: created by a
// script, disposed by it or by their parent).
class Panel : public std::enable_shared_from_this<Panel> {
 public:
  virtual ~Panel() = default;
  void Dispose() { disposed = true; }
  // The flag that the LiveWhile rule reads; Dispose sets it and leaves the memory to the owners.
  bool disposed = false;
  int width = 10;
  static inline std::weak_ptr<Panel> made;
};
// Adds nothing of its own, so what it shows about disposal must come from Panel.
class Dialog : public Panel {};

TEST_F(BindingTest, ObjectsKeptUntilDisposedLiveWhileLuaHoldsThemAndSaySoOnceDisposed) {
  lua::Class<Panel>(state, "ui.Panel")
      .LiveWhile([](const Panel& p) { return !p.disposed; })
      .Static("Create",
              [] {
                auto p = std::make_shared<Panel>();
                Panel::made = p;
                return p;
              })
      .Static("CreateDialog", []() -> std::shared_ptr<Panel> { return std::make_shared<Dialog>(); })
      .Field("width", &Panel::width)
      .Method("Dispose", &Panel::Dispose);
  // Gives Dialog no LiveWhile rule, so the checks on dialog below pass only if the rule of Panel
  // is inherited.
  lua::Class<Dialog>(state, "ui.Dialog").Inherits<Panel>();

  // Nothing but Lua holds the new panel, and it lives.
  state.DoString("panel = ui.Panel.Create()\ndialog = ui.Panel.CreateDialog()");
  state.CollectGarbage();
  EXPECT_FALSE(Panel::made.expired());
  EXPECT_EQ(Eval("panel.width"), "10");
  state.DoString("panel:Dispose()\ndialog:Dispose()");
  for (const char* name : {"panel", "dialog"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    EXPECT_NE(ErrorOf("local _ = " + n + ".width").find("attempt to index width on a nil value"),
              std::string::npos);
    // A second Dispose is stopped by the binding before it reaches the C++ method.
    EXPECT_NE(ErrorOf(n + ":Dispose()").find("the object has been destroyed"), std::string::npos);
    EXPECT_NE(Eval(n).find("(destroyed)"), std::string::npos);
  }
  // Once Lua lets go, the panel goes.
  state.DoString("panel = nil");
  state.CollectGarbage();
  EXPECT_TRUE(Panel::made.expired());
}

}  // namespace
