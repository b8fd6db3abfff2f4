// Component: an element that holds an ordered list of children (index 0 is
// drawn first, beneath the others) and named controllers.
//
// AddChild appends (an element that already is a child moves to the top);
// AddChildAt inserts at an index from 0 to numChildren(). Adding an element
// takes it out of its previous parent. RemoveChild gives the child back to
// the caller; with dispose = true it is disposed as well. GetChild finds
// the first direct child of that name. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/controller.h"
#include "ui/element.h"

namespace ui {

class Component : public Element {
 public:
  ~Component() override;

  int numChildren() const { return static_cast<int>(children_.size()); }
  // Throws ArgumentOutOfRangeException for a bad index.
  Element* GetChildAt(int index) const;
  Element* GetChild(std::string_view name) const;
  // -1 when `child` is not a child of this component.
  int GetChildIndex(const Element* child) const;
  // Moves a child to `index` (clamped to the valid range).
  void SetChildIndex(Element* child, int index);
  const std::vector<std::shared_ptr<Element>>& children() const { return children_; }

  Element* AddChild(std::shared_ptr<Element> child);
  Element* AddChildAt(std::shared_ptr<Element> child, int index);
  std::shared_ptr<Element> RemoveChild(Element* child, bool dispose = false);
  std::shared_ptr<Element> RemoveChildAt(int index, bool dispose = false);
  void RemoveChildren(bool dispose = false);

  Controller* GetController(std::string_view name) const;
  std::shared_ptr<Controller> GetControllerShared(std::string_view name) const;
  void AddController(std::shared_ptr<Controller> controller);
  const std::vector<std::shared_ptr<Controller>>& controllers() const { return controllers_; }

  void Dispose() override;

 protected:
  // After a child was added, removed or moved (a list lays its items out).
  virtual void OnChildrenChanged() {}

 private:
  void ChildrenChanged();

  std::vector<std::shared_ptr<Element>> children_;
  std::vector<std::shared_ptr<Controller>> controllers_;
};

}  // namespace ui
