#include "ui/list.h"

#include "ui/package.h"

namespace ui {

std::shared_ptr<Element> List::GetFromPool(std::string_view url) {
  if (isDisposed()) return nullptr;
  std::string key(url.empty() ? std::string_view(default_item_) : url);
  if (key.empty()) return nullptr;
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
  std::shared_ptr<Element> self = shared_from_this();
  auto pool = std::move(pool_);
  pool_.clear();
  for (auto& [url, items] : pool) {
    for (auto& item : items) item->Dispose();
  }
  Component::Dispose();
}

}  // namespace ui
