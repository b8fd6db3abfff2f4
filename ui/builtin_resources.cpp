/*
 * Keeps a copy of each registered byte string in one process-wide map.
 */
#include "ui/builtin_resources.h"

#include <map>

namespace ui {

namespace {
std::map<std::string, std::string, std::less<>>& Files() {
  static std::map<std::string, std::string, std::less<>> files;
  return files;
}
}  // namespace

void BuiltinResources::Register(std::string name, std::string_view bytes) {
  Files()[std::move(name)] = std::string(bytes);
}

std::optional<std::string_view> BuiltinResources::Find(std::string_view name) {
  auto& files = Files();
  // The view points into the stored string, so registering the name again can invalidate it.
  if (auto it = files.find(name); it != files.end()) return std::string_view(it->second);
  return std::nullopt;
}

}  // namespace ui
