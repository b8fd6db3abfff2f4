/*
 * Makes the picture services and Game.Utils callable from Lua. RegisterPicturesScriptApi hands the
 * binder to ScriptApi, and the binder fills the Lua state it is given, class by class. Most of the
 * code adapts arguments: LuaOnce turns a Lua function into a one-shot callback, and FromAsset
 * turns an asset texture into the run-time kind the services take. Where both kinds are accepted,
 * the same member name is bound once for each combination.
 */
#include "platform/pictures_script_api.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/script_api.h"
#include "engine/asset_bundle_assets.h"
#include "engine/game_object.h"
#include "engine/texture.h"
#include "lua/lua_class.h"
#include "platform/avatar_picker.h"
#include "platform/game_utils.h"
#include "platform/image_cache.h"
#include "platform/lua_callback.h"
#include "platform/qr_code_picture.h"
#include "platform/take_screen_shot.h"
#include "ui/element.h"
#include "ui/event_listener.h"

namespace roomshell {

namespace {

// An asset texture's pixels as a texture the picture services work on.
std::shared_ptr<engine::Texture> FromAsset(const engine::TextureAsset& asset) {
  // Checked before the image is touched, so using an unloaded asset raises an error.
  // ImageCache.Save must stay silent and therefore makes the same test itself before coming here.
  if (asset.IsUnloaded()) throw common::InvalidOperationException("The texture has been unloaded");
  return engine::Texture::FromImage(asset.image());
}

void BindTextures(lua::LuaState& state) {
  // Scripts receive such textures from ImageCache.TryLoad and SaveScaledPicture and can pass them
  // back to other members; besides that they can read the size but not change it.
  lua::Class<engine::Texture>(state, "engine.Texture2D")
      .ReadOnly("width", &engine::Texture::width)
      .ReadOnly("height", &engine::Texture::height);
}

void BindPictures(lua::LuaState& state) {
  using engine::Texture;
  using engine::TextureAsset;
  lua::Class<TakeScreenShot>(state, "TakeScreenShot").Static("Take", [](lua::LuaFunction callback) {
    TakeScreenShot::Take(LuaOnce<>(std::move(callback)));
  });

  lua::Class<QRCodePicture>(state, "QRCodePicture")
      .Static("Take",
              [](const std::string& url, const std::string& nick, const std::string& uid,
                 lua::LuaFunction callback, bool noRefresh) {
                // The types given to LuaOnce fix what the Lua function is called with: one int
                // here, nothing for TakeScreenShot, one string for AvatarPicker.
                QRCodePicture::Take(url, nick, uid, LuaOnce<int>(std::move(callback)), noRefresh);
              })
      .Static("GenerateQRcode", &QRCodePicture::GenerateQRcode)
      .Static("CombanitePicture",
              [](const Texture& tex1, const Texture& tex2, int posx, int posy,
                 const std::string& filename) {
                // The four entries of this name cover each pairing of run-time and asset texture.
                // They differ only in which arguments go through FromAsset, so a change to the
                // parameters has to be made in all four.
                QRCodePicture::CombanitePicture(tex1, tex2, posx, posy, filename);
              })
      .Static("CombanitePicture",
              [](const TextureAsset& tex1, const Texture& tex2, int posx, int posy,
                 const std::string& filename) {
                // The converted texture is a temporary that lives until the end of this statement,
                // so the reference holds for the whole call and the copy is released right after
                // it.
                QRCodePicture::CombanitePicture(*FromAsset(tex1), tex2, posx, posy, filename);
              })
      .Static("CombanitePicture",
              [](const Texture& tex1, const TextureAsset& tex2, int posx, int posy,
                 const std::string& filename) {
                QRCodePicture::CombanitePicture(tex1, *FromAsset(tex2), posx, posy, filename);
              })
      .Static("CombanitePicture", [](const TextureAsset& tex1, const TextureAsset& tex2, int posx,
                                     int posy, const std::string& filename) {
        QRCodePicture::CombanitePicture(*FromAsset(tex1), *FromAsset(tex2), posx, posy, filename);
      });

  lua::Class<AvatarPicker>(state, "AvatarPicker").Static("Pick", [](lua::LuaFunction callback) {
    AvatarPicker::Pick(LuaOnce<std::string>(std::move(callback)));
  });

  // The cache's failures are silent, so a texture that cannot be read is
  // simply not saved.
  lua::Class<ImageCache>(state, "ImageCache")
      .Static("TryLoad", [](std::optional<std::string> url) { return ImageCache::TryLoad(url); })
      .Static("Save", [](std::optional<std::string> url,
                         const Texture* tex) { ImageCache::Save(url, tex); })
      .Static("Save", [](std::optional<std::string> url, const TextureAsset& tex) {
        // Without this test FromAsset would throw and the script would see an error from a cache
        // that otherwise fails quietly.
        if (tex.IsUnloaded()) return;
        // The raw pointer is good only while the temporary lives, which is enough because Save
        // uses it before returning and does not keep it.
        ImageCache::Save(url, FromAsset(tex).get());
      });
}

void BindUtils(lua::LuaState& state) {
  using Game::Utils;
  // FileDir is not bound, so scripts name a local text file by its key alone and do not learn the
  // folder from this class.
  lua::Class<Utils>(state, "Game.Utils")
      .Static(
          "CopyPrefab",
          [](const std::shared_ptr<engine::Prefab>& prefab) { return Utils::CopyPrefab(prefab); })
      .Static(
          "SetNativeObject",
          [](ui::Element* node, const std::string& path) { Utils::SetNativeObject(node, path); })
      .Static("GetTime", &Utils::GetTime)
      .Static("IsDoubleClick",
              [](const ui::EventContext& context) { return Utils::IsDoubleClick(context); })
      .Static("SaveLocalFile", &Utils::SaveLocalFile)
      .Static("LoadLocalFile", &Utils::LoadLocalFile)
      .Static("ClearLocalFile", &Utils::ClearLocalFile)
      .Static("SaveScaledPicture",
              [](const std::string& path, const engine::Texture& texture, int heigth, int width) {
                // Scripts give the height before the width: the values 100, 200 make a picture 200
                // wide and 100 high.
                return Utils::SaveScaledPicture(path, texture, heigth, width);
              })
      .Static(
          "SaveScaledPicture",
          [](const std::string& path, const engine::TextureAsset& texture, int heigth, int width) {
            // The conversion comes first, so an unloaded asset raises before the path is checked
            // or any file is written.
            return Utils::SaveScaledPicture(path, *FromAsset(texture), heigth, width);
          })
      .Static("LocalAddress",
              [](lua::LuaFunction callback) {
                // The three types are success, latitude and longitude, in the order LocationTask
                // reports them. Without a function LuaOnce gives an empty callback, and
                // LocalAddress returns without asking for the location.
                Utils::LocalAddress(LuaOnce<bool, double, double>(std::move(callback)));
              })
      .Static("IsGPSEnable", &Utils::IsGPSEnable)
      .Static("DownloadFile",
              [](const std::string& url, const std::string& path, lua::LuaFunction callback) {
                // The function is called only after the file has been written. A script that has
                // to notice a failed download needs some other sign, such as a time limit of its
                // own.
                Utils::DownloadFile(url, path, LuaOnce<>(std::move(callback)));
              });
}

}  // namespace

void BindPicturesScriptApi(lua::LuaState& state) {
  // Textures go first, as members of the two later groups take and return them.
  BindTextures(state);
  BindPictures(state);
  BindUtils(state);
}

// Passes on only the function's address. No Lua state is needed yet; the binding happens when the
// function is called with one.
void RegisterPicturesScriptApi() { ScriptApi::Add(&BindPicturesScriptApi); }

}  // namespace roomshell
