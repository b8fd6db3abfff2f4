/*
 * Stores and finds an event's parameters by key, with no map allocated while there are none.
 */
#include "net/event.h"

namespace nimbra::client {

void Event::setParameter(const std::string& key, std::any value) {
  if (!paramMap) paramMap = std::make_unique<std::map<std::string, std::any>>();
  (*paramMap)[key] = std::move(value);
}

const std::any* Event::getParameter(const std::string& key) const {
  if (!paramMap) return nullptr;
  auto it = paramMap->find(key);
  // Points into the map, so storing the same key again changes the value behind it.
  return it == paramMap->end() ? nullptr : &it->second;
}

}  // namespace nimbra::client
