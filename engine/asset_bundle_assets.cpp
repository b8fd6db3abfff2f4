/*
 * Maps asset kinds to names and back, and checks a prefab's JSON tree before it is kept. The
 * Prefab constructor runs Validate first and stores the tree only if that returns, so a prefab
 * holds a well-formed tree until it is unloaded.
 */
#include "engine/asset_bundle_assets.h"

#include <vector>

#include "common/errors.h"

namespace engine {

const char* AssetTypeName(AssetType type) {
  switch (type) {
    case AssetType::Object:
      return "Object";
    case AssetType::AudioClip:
      return "AudioClip";
    case AssetType::Texture:
      return "Texture";
    case AssetType::TextAsset:
      return "TextAsset";
    case AssetType::Prefab:
      return "Prefab";
    case AssetType::Font:
      return "Font";
  }
  return "Object";
}

std::optional<AssetType> AssetTypeFromName(std::string_view name) {
  struct Alias {
    std::string_view name;
    AssetType type;
  };
  // Two names may lead to one kind, so a round trip can change the name: "Texture2D" gives
  // Texture, which AssetTypeName turns into "Texture". Matching is exact, including case.
  static constexpr Alias kAliases[] = {
      {"Object", AssetType::Object},       {"AudioClip", AssetType::AudioClip},
      {"Texture", AssetType::Texture},     {"Texture2D", AssetType::Texture},
      {"TextAsset", AssetType::TextAsset}, {"Prefab", AssetType::Prefab},
      {"GameObject", AssetType::Prefab},   {"Font", AssetType::Font},
  };
  for (const Alias& a : kAliases)
    if (a.name == name) return a.type;
  return std::nullopt;
}

Prefab::Prefab(std::string name, common::Json root) : name_(std::move(name)) {
  Validate(root);
  root_ = std::move(root);
}

void Prefab::Validate(const common::Json& root) {
  // Holds pointers into root's own tree: nothing is copied, and deep nesting uses heap rather than
  // call stack.
  std::vector<const common::Json*> todo{&root};
  while (!todo.empty()) {
    const common::Json* node = todo.back();
    todo.pop_back();
    if (!node->IsObject()) throw common::InvalidDataException("Prefab node is not an object");
    if (const common::Json* name = node->Find("name"); name && !name->IsString())
      throw common::InvalidDataException("Prefab node name is not a string");
    if (const common::Json* children = node->Find("children")) {
      if (!children->IsArray())
        throw common::InvalidDataException("Prefab node children is not an array");
      for (const common::Json& child : children->AsArray()) todo.push_back(&child);
    }
  }
}

}  // namespace engine
