// Conversions the script API adds to the Lua bridge's (lua/lua_stack.h):
// engine::AssetObject, the resource manager's handle to any asset, reaches
// Lua as the asset itself - an engine.AudioClip, engine.Texture,
// engine.TextAsset, engine.Prefab or engine.Font object, or nil. Include this
// header wherever an AssetObject crosses into Lua.
#pragma once

#include "engine/asset_bundle_assets.h"
#include "engine/audio_clip.h"
#include "lua/lua_stack.h"

namespace lua {

template <>
struct Converter<engine::AssetObject> {
  static void Push(lua_State* L, const engine::AssetObject& v) {
    switch (v.type()) {
      case engine::AssetType::AudioClip:
        return lua::Push(L, v.As<engine::AudioClip>());
      case engine::AssetType::Texture:
        return lua::Push(L, v.As<engine::TextureAsset>());
      case engine::AssetType::TextAsset:
        return lua::Push(L, v.As<engine::TextAsset>());
      case engine::AssetType::Prefab:
        return lua::Push(L, v.As<engine::Prefab>());
      case engine::AssetType::Font:
        return lua::Push(L, v.As<engine::Font>());
      case engine::AssetType::Object:
        break;
    }
    lua_pushnil(L);
  }
};

}  // namespace lua
