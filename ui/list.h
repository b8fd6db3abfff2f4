// List: a component whose children are items taken from an item pool.
//
// Items are created from "ui://Package/Component" URLs; the default item is
// used when no URL is given. GetFromPool hands out a pooled item of that URL
// if there is one, else a new object from its package (null when the URL
// cannot be resolved). Items given back (RemoveChildToPool,
// RemoveChildrenToPool, ReturnToPool) wait in the pool keyed by their URL;
// an object without a URL cannot be pooled and is disposed instead.
// Disposing the list disposes its pooled items too.
//
// Layout: the list places its children itself, whenever they change, its
// size changes or it scrolls. With one column (the default) the items
// stand top to bottom at x = 0, each below the one before; with `columns`
// N the list's width is cut into N equal cells filled row by row, a row as
// high as its highest item. scrollOffset() moves everything up by that many
// pixels; it is kept between 0 and the content's height less the list's
// (so at most the last item ends at the bottom). Main thread only.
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

  int columns() const { return columns_; }
  // Below 1 counts as 1.
  void set_columns(int columns);
  float scrollOffset() const { return scroll_; }
  void SetScrollOffset(float offset);
  // The height of all rows together.
  float contentHeight() const { return content_height_; }

  std::shared_ptr<Element> GetFromPool(std::string_view url = {});
  // GetFromPool and AddChild; null when no item comes.
  Element* AddItemFromPool(std::string_view url = {});
  void ReturnToPool(std::shared_ptr<Element> item);
  void RemoveChildToPool(Element* child);
  void RemoveChildrenToPool();
  // Items waiting in the pool, all URLs together.
  size_t poolSize() const;

  void Dispose() override;

 protected:
  void OnChildrenChanged() override { Layout(); }
  void OnResized() override { Layout(); }

 private:
  void Layout();

  std::map<std::string, std::vector<std::shared_ptr<Element>>, std::less<>> pool_;
  std::string default_item_;
  int columns_ = 1;
  float scroll_ = 0;
  float content_height_ = 0;
  bool laying_out_ = false;
};

}  // namespace ui
