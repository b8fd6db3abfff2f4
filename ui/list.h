// List: a component whose children are items taken from an item pool.
//
// Items are created from "ui://Package/Component" URLs; the default item is
// used when no URL is given. GetFromPool hands out a pooled item of that URL
// if there is one, else a new object from its package (null when the URL
// cannot be resolved). Items given back (RemoveChildToPool,
// RemoveChildrenToPool, ReturnToPool) wait in the pool keyed by their URL;
// an object without a URL cannot be pooled and is disposed instead.
// Disposing the list disposes its pooled items too. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/component.h"

namespace ui {

class List : public Component {
 public:
  const std::string& defaultItem() const { return default_item_; }
  void set_defaultItem(std::string url) { default_item_ = std::move(url); }

  std::shared_ptr<Element> GetFromPool(std::string_view url = {});
  // GetFromPool and AddChild; null when no item comes.
  Element* AddItemFromPool(std::string_view url = {});
  void ReturnToPool(std::shared_ptr<Element> item);
  void RemoveChildToPool(Element* child);
  void RemoveChildrenToPool();
  // Items waiting in the pool, all URLs together.
  size_t poolSize() const;

  void Dispose() override;

 private:
  std::map<std::string, std::vector<std::shared_ptr<Element>>, std::less<>> pool_;
  std::string default_item_;
};

}  // namespace ui
