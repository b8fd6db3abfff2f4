// Event: what a client's dispatcher hands its listeners (see
// EventDispatcher): a type name, an optional target and named parameters of
// any kind ("code" for a connect status, "msg" for a server event).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace nimbra::client {

class Event {
 public:
  explicit Event(std::string type, std::any eventTarget = {})
      : target(std::move(eventTarget)), name(std::move(type)) {}

  // Stores a parameter, replacing one of the same key.
  void setParameter(const std::string& key, std::any value);
  // The parameter, or nullptr when there is none under the key.
  const std::any* getParameter(const std::string& key) const;
  // The parameter as T, or nullopt when absent or of another kind.
  template <typename T>
  std::optional<T> getParameterAs(const std::string& key) const {
    const std::any* value = getParameter(key);
    if (value == nullptr) return std::nullopt;
    if (const T* typed = std::any_cast<T>(value)) return *typed;
    return std::nullopt;
  }

  std::any target;
  std::string name;

 private:
  // Created on the first setParameter.
  std::unique_ptr<std::map<std::string, std::any>> paramMap;
};

}  // namespace nimbra::client
