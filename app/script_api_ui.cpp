// The UI toolkit's classes, under the Lua table "ui": Package (add, remove,
// create objects from "ui://Package/Component" URLs), Root (the screen),
// Element and its kinds Component, TextField, Button, Slider and List, and
// Controller. Lua shares ownership of UI objects (one it created lives while
// Lua holds it); they count as destroyed once disposed. Event handlers are
// Lua functions called in protected mode (an error is logged, the event goes
// on) with the element that sent the event.
#include <memory>
#include <optional>
#include <string>

#include "app/script_api.h"
#include "lua/lua_class.h"
#include "lua/script_error_sink.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/element.h"
#include "ui/event_listener.h"
#include "ui/list.h"
#include "ui/package.h"
#include "ui/root.h"
#include "ui/slider.h"
#include "ui/text_field.h"

namespace roomshell {

namespace {

// Empty tag type: the Lua class it stands for has static functions only, so the binding needs a
// type to register but no instance or data.
struct PackageClass {};

// Handlers get the sender and a copy of the event's context (which
// Game.Utils.IsDoubleClick reads); handlers that take only the sender work
// as before.
ui::EventListener::Handler Handler(lua::LuaFunction fn) {
  return [fn](ui::EventContext& context) {
    lua::ScriptEntry entry(lua::ScriptEntry::kUiHandler);
    fn.Call(context.sender, std::make_shared<ui::EventContext>(context));
  };
}

// SetNAME replaces the handlers of one event, AddNAME adds one, ClearNAME
// removes them all.
template <class T>
void BindEvent(lua::Class<T>& cls, const std::string& name, ui::EventListener T::*event) {
  // The pointer to member picks the listener inside whichever object Lua calls on, so this one
  // template serves every event bound below. With the name "Click" it yields SetClick, AddClick
  // and ClearClick. It is captured by value because the lambdas outlive this call.
  cls.Method("Set" + name,
             [event](T& self, lua::LuaFunction fn) { (self.*event).Set(Handler(fn)); })
      .Method("Add" + name,
              [event](T& self, lua::LuaFunction fn) { (self.*event).Add(Handler(fn)); })
      .Method("Clear" + name, [event](T& self) { (self.*event).Clear(); });
}

void BindPackages(lua::LuaState& state) {
  // These functions need no package object on the Lua side: packages are named by path or name,
  // and only the UI objects made from them are handed over.
  lua::Class<PackageClass>(state, "ui.Package")
      .Static("AddPackage",
              [](const std::string& path) {
                // Lua receives the package's name, not the package itself. A null result becomes
                // an empty optional, spelled out so that both returns of the lambda have the same
                // type.
                if (ui::Package* package = ui::Package::AddPackage(path))
                  return std::optional<std::string>(package->name());
                return std::optional<std::string>();
              })
      .Static("RemovePackage",
              [](const std::string& name_or_path) { ui::Package::RemovePackage(name_or_path); })
      .Static("CreateObject",
              [](const std::string& package, const std::string& component) {
                return ui::Package::CreateObject(package, component);
              })
      .Static("CreateObjectFromURL",
              [](const std::string& url) { return ui::Package::CreateObjectFromURL(url); });
}

void BindElements(lua::LuaState& state) {
  using ui::Element;
  // Registered ahead of the classes that name it as their base. The as... methods bound here let a
  // script turn a plain element, such as one returned by GetChild, into its concrete kind.
  lua::Class<Element>(state, "ui.Element")
      // Lua keeps the objects it created until it lets go of them; a
      // disposed one says so when used.
      .LiveWhile([](const Element& e) { return !e.isDisposed(); })
      .Property(
          "name", [](const Element& e) { return e.name(); },
          [](Element& e, std::string name) { e.set_name(std::move(name)); })
      .ReadOnly("resourceURL", [](const Element& e) { return e.resourceURL(); })
      .ReadOnly("parent", &Element::parent)
      .ReadOnly("x", &Element::x)
      .ReadOnly("y", &Element::y)
      .ReadOnly("width", &Element::width)
      .ReadOnly("height", &Element::height)
      .Property("visible", &Element::visible, &Element::set_visible)
      .ReadOnly("isDisposed", &Element::isDisposed)
      .Method("SetXY", &Element::SetXY)
      .Method("SetSize", &Element::SetSize)
      .Method("MakeFullScreen", &Element::MakeFullScreen)
      .Method("RemoveFromParent", &Element::RemoveFromParent)
      .Method("IsShownOnScreen", &Element::IsShownOnScreen)
      .Method("Dispose", &Element::Dispose)
      .Method("asCom", &Element::asCom)
      .Method("asButton", &Element::asButton)
      .Method("asTextField", &Element::asTextField)
      .Method("asSlider", &Element::asSlider)
      .Method("asList", &Element::asList);

  using ui::Component;
  // Children arrive as references and are passed on through shared_from_this, so the parent shares
  // ownership instead of holding a bare pointer; this needs every child to be owned by a
  // shared_ptr already. The RemoveChild form without a flag leaves the choice about disposing to
  // the C++ side.
  lua::Class<Component>(state, "ui.Component")
      .Inherits<Element>()
      .ReadOnly("numChildren", &Component::numChildren)
      .Method("GetChild",
              [](const Component& c, const std::string& name) { return c.GetChild(name); })
      .Method("GetChildAt", &Component::GetChildAt)
      .Method("AddChild",
              [](Component& c, Element& child) { c.AddChild(child.shared_from_this()); })
      .Method("AddChildAt", [](Component& c, Element& child,
                               int index) { c.AddChildAt(child.shared_from_this(), index); })
      .Method("RemoveChild",
              [](Component& c, Element& child, bool dispose) { c.RemoveChild(&child, dispose); })
      .Method("RemoveChild", [](Component& c, Element& child) { c.RemoveChild(&child); })
      .Method("RemoveChildren", [](Component& c) { c.RemoveChildren(); })
      .Method("GetController", [](const Component& c, const std::string& name) {
        // The shared form matters here: SetChanged below takes the controller as a shared_ptr in
        // order to derive a weak one from it.
        return c.GetControllerShared(name);
      });

  // The root is handed out by address, so scripts act on the one screen object and not on a copy.
  lua::Class<ui::Root>(state, "ui.Root").Inherits<Component>().StaticReadOnly("Instance", [] {
    return &ui::Root::Instance();
  });

  // A named variable instead of one long chain, because BindEvent is a free function that has to
  // be given the class object. Button and Slider follow the same pattern.
  lua::Class<ui::TextField> text(state, "ui.TextField");
  // Based on Element directly, so a text field has no child or controller methods in Lua, unlike
  // the button, slider and list below.
  text.Inherits<Element>().Property(
      "text", [](const ui::TextField& t) { return t.text(); },
      [](ui::TextField& t, std::string s) { t.set_text(std::move(s)); });
  BindEvent(text, "Changed", &ui::TextField::onChanged);

  lua::Class<ui::Button> button(state, "ui.Button");
  button.Inherits<Component>()
      .Property(
          "title", [](const ui::Button& b) { return b.title(); },
          [](ui::Button& b, std::string s) { b.set_title(std::move(s)); })
      .Method("FireClick", [](ui::Button& b) { b.FireClick(); });
  // FireClick above lets a script trigger a click from code, while the three methods added here
  // manage who listens for one.
  BindEvent(button, "Click", &ui::Button::onClick);

  lua::Class<ui::Slider> slider(state, "ui.Slider");
  slider.Inherits<Component>()
      .ReadOnly("min", &ui::Slider::min)
      .ReadOnly("max", &ui::Slider::max)
      .Property("value", &ui::Slider::value, &ui::Slider::set_value)
      .Method("SetRange", &ui::Slider::SetRange);
  // Slider changes use the same Lua method names as text field changes: SetChanged, AddChanged and
  // ClearChanged.
  BindEvent(slider, "Changed", &ui::Slider::onChanged);

  // Scroll offsets cross as double and are narrowed to float when set, so 0.1 is handed on as
  // roughly 0.1000000015 and scripts should not compare offsets for exact equality.
  // AddItemFromPool has two forms, one without arguments and one taking the URL of the item to
  // make.
  lua::Class<ui::List>(state, "ui.List")
      .Inherits<Component>()
      .Property(
          "defaultItem", [](const ui::List& l) { return l.defaultItem(); },
          [](ui::List& l, std::string url) { l.set_defaultItem(std::move(url)); })
      .Property(
          "scrollOffset", [](const ui::List& l) { return static_cast<double>(l.scrollOffset()); },
          [](ui::List& l, double offset) { l.SetScrollOffset(static_cast<float>(offset)); })
      .ReadOnly("contentHeight",
                [](const ui::List& l) { return static_cast<double>(l.contentHeight()); })
      .Method("AddItemFromPool", [](ui::List& l) { return l.AddItemFromPool(); })
      .Method("AddItemFromPool",
              [](ui::List& l, const std::string& url) { return l.AddItemFromPool(url); })
      .Method("RemoveChildToPool",
              [](ui::List& l, ui::Element& child) { l.RemoveChildToPool(&child); })
      .Method("RemoveChildrenToPool", &ui::List::RemoveChildrenToPool);
}

void BindControllers(lua::LuaState& state) {
  using ui::Controller;
  lua::Class<Controller>(state, "ui.Controller")
      .ReadOnly("name", [](const Controller& c) { return c.name(); })
      .ReadOnly("pageCount", &Controller::pageCount)
      .ReadOnly("previousIndex", &Controller::previousIndex)
      .Property("selectedIndex", &Controller::selectedIndex, &Controller::set_selectedIndex)
      .Method("GetPageName", [](const Controller& c, int index) { return c.pageName(index); })
      .Method("SetChanged",
              [](std::shared_ptr<Controller> c, lua::LuaFunction fn) {
                std::weak_ptr<Controller> weak = c;
                c->onChanged.Set([weak, fn](ui::EventContext&) {
                  lua::ScriptEntry entry(lua::ScriptEntry::kUiHandler);
                  fn.Call(weak.lock());
                });
              })
      .Method("ClearChanged", [](Controller& c) { c.onChanged.Clear(); });
}

}  // namespace

void ScriptApi::BindUi(lua::LuaState& state) {
  // The context type is registered because Handler passes a shared copy of it as the second
  // argument of every element event. Scripts can read the double-click flag from it and nothing
  // else.
  lua::Class<ui::EventContext>(state, "ui.EventContext")
      .ReadOnly("isDoubleClick",
                [](const ui::EventContext& c) { return c.inputEvent.isDoubleClick; });
  BindPackages(state);
  BindElements(state);
  BindControllers(state);
}

}  // namespace roomshell
