/*
 * Lays out a list's children in a grid and recycles them through a pool keyed by resource URL.
 * Changes to columns or scroll offset end in Layout, which measures the rows, clamps the offset
 * and then positions the children. Items leave the pool through GetFromPool and come back through
 * ReturnToPool, which detaches them first. Pooled items keep whatever state they had, as nothing
 * here resets them.
 */
#include "ui/list.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/profiler.h"
#include "ui/change_counter.h"
#include "ui/package.h"

namespace ui {

void List::set_columns(int columns) {
  columns = std::max(columns, 1);
  if (columns == columns_) return;
  columns_ = columns;
  Layout();
}

void List::SetScrollOffset(float offset) {
  scroll_ = offset;
  Layout();
}

void List::Layout() {
  // Placing an item may resize it, which must not start a second pass.
  if (laying_out_) return;
  engine::ProfilePhase phase(engine::ProfilePhase::kLayout);
  laying_out_ = true;
  const float cell = width() / static_cast<float>(columns_);
  std::vector<std::pair<float, float>> places;
  places.reserve(children().size());
  float row_top = 0;
  float row_height = 0;
  for (size_t i = 0; i < children().size(); ++i) {
    int column = static_cast<int>(i % static_cast<size_t>(columns_));
    // With width 100, two columns and heights 10, 30 and 20, the places are (0,0), (50,0) and
    // (0,30), and the content height is 50.
    if (column == 0 && i > 0) {
      row_top += row_height;
      row_height = 0;
    }
    row_height = std::max(row_height, children()[i]->height());
    places.emplace_back(cell * static_cast<float>(column), row_top);
  }
  content_height_ = row_top + row_height;
  float limit = std::max(0.0f, content_height_ - height());
  // NaN or infinity becomes 0, so an infinite offset goes to the top, not the end.
  float clamped = std::isfinite(scroll_) ? std::clamp(scroll_, 0.0f, limit) : 0.0f;
  if (clamped != scroll_) ChangeCounter::Note();
  scroll_ = clamped;
  for (size_t i = 0; i < places.size() && i < children().size(); ++i) {
    children()[i]->SetXY(places[i].first, places[i].second - scroll_);
  }
  laying_out_ = false;
}

std::shared_ptr<Element> List::GetFromPool(std::string_view url) {
  if (isDisposed()) return nullptr;
  std::string key(url.empty() ? std::string_view(default_item_) : url);
  if (key.empty()) return nullptr;
  // A key stays in the map after its last item is taken, hence the emptiness check before back().
  if (auto it = pool_.find(key); it != pool_.end() && !it->second.empty()) {
    std::shared_ptr<Element> item = std::move(it->second.back());
    it->second.pop_back();
    return item;
  }
  return Package::CreateObjectFromURL(key);
}

Element* List::AddItemFromPool(std::string_view url) {
  std::shared_ptr<Element> item = GetFromPool(url);
  if (!item) return nullptr;
  return AddChild(std::move(item));
}

void List::ReturnToPool(std::shared_ptr<Element> item) {
  if (!item || item->isDisposed()) return;
  if (item->parent() != nullptr) item->RemoveFromParent();
  // A disposed list has already emptied its pool, so a late return is disposed rather than kept.
  if (item->resourceURL().empty() || isDisposed()) {
    item->Dispose();
    return;
  }
  std::string key = item->resourceURL();
  pool_[key].push_back(std::move(item));
}

void List::RemoveChildToPool(Element* child) {
  if (std::shared_ptr<Element> removed = RemoveChild(child)) ReturnToPool(std::move(removed));
}

void List::RemoveChildrenToPool() {
  while (numChildren() > 0) ReturnToPool(RemoveChildAt(numChildren() - 1));
}

size_t List::poolSize() const {
  size_t n = 0;
  for (const auto& [url, items] : pool_) n += items.size();
  return n;
}

void List::Dispose() {
  if (isDisposed()) return;
  // Leaving the parent may drop the last other owner; this reference keeps the list alive until
  // the end.
  std::shared_ptr<Element> self = shared_from_this();
  auto pool = std::move(pool_);
  pool_.clear();
  for (auto& [url, items] : pool) {
    for (auto& item : items) item->Dispose();
  }
  Component::Dispose();
}

}  // namespace ui
