// Element: the base of every UI object (text fields, buttons, sliders, lists,
// graphs and the components that hold them).
//
// Elements are owned through shared_ptr: a component owns its children, and
// whoever created an element owns it until it is added somewhere. parent()
// is a plain back pointer, cleared when the element leaves its parent.
//
// Size relations: AddRelation(target, RelationType::Size) makes this
// element's size follow every later change of the target's size by the
// same amount (an element sized like the root stays sized like the root).
//
// Visibility: an element is shown when its own flag is on and, if the
// package tied it to a controller of its component, that controller is on
// one of the listed pages.
//
// Every change to what the element shows is counted by ChangeCounter.
//
// Dispose() takes the element out of its parent, disposes its children and
// drops its handlers; afterwards isDisposed() is true and every call stays
// safe but does nothing useful. Main thread only.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ui/style.h"

namespace ui {

class Button;
class Component;
class Controller;
class Graph;
class List;
class Slider;
class TextField;

enum class RelationType { Size };

class Element : public std::enable_shared_from_this<Element> {
 public:
  Element() = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  virtual ~Element();

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  // "ui://Package/Component" for an object created from a package; empty
  // for children and objects made in code.
  const std::string& resourceURL() const { return resource_url_; }
  void set_resourceURL(std::string url) { resource_url_ = std::move(url); }
  // Whether a pointer may use the element: a disabled button is not clicked
  // by a tap or a mouse press, and what it holds is not either. Code may
  // still call FireClick.
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }

  Component* parent() const { return parent_; }
  void RemoveFromParent();

  float x() const { return x_; }
  float y() const { return y_; }
  void SetXY(float x, float y);
  float width() const { return width_; }
  float height() const { return height_; }
  void SetSize(float width, float height);
  // The root's size, at position 0,0.
  void MakeFullScreen();
  void AddRelation(Element* target, RelationType type);

  // The element's own flag.
  bool visible() const { return visible_; }
  void set_visible(bool visible);
  // Ties visibility to `controller` being on one of `pages`.
  void SetPageCondition(std::shared_ptr<Controller> controller, std::set<int> pages);
  // Own flag and page condition together, for this element alone.
  bool IsShown() const;
  // Shown, and so is every ancestor up to a parentless element.
  bool IsShownOnScreen() const;

  // How the element is drawn (ui/style.h); the package sets it.
  const Style& style() const { return style_; }
  void set_style(Style style);

  virtual void Dispose();
  bool isDisposed() const { return disposed_; }

 protected:
  // After the size changed (a list lays its items out again).
  virtual void OnResized() {}

 public:
  // Typed views of this element; null when it is not of that kind.
  Component* asCom();
  Button* asButton();
  TextField* asTextField();
  Slider* asSlider();
  List* asList();
  Graph* asGraph();

 private:
  friend class Component;

  std::string name_;
  std::string resource_url_;
  Component* parent_ = nullptr;
  float x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  bool disposed_ = false;
  bool resizing_ = false;
  std::weak_ptr<Controller> page_controller_;
  std::set<int> pages_;
  std::vector<std::weak_ptr<Element>> size_followers_;
  Style style_;
};

}  // namespace ui
