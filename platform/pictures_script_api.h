// The script members of the picture services and the game utilities, bound
// by the Lua host once registered. Textures with pixels, which these make
// and take, are the class "engine.Texture2D" (read-only `width`, `height`);
// wherever a texture is taken, an asset texture ("engine.Texture", from the
// resource manager or LuaWWW) is accepted as well.
//
//   TakeScreenShot.Take(function() ... end)
//   QRCodePicture.Take(url, nick, uid, function(result) ... end, noRefresh)
//   QRCodePicture.GenerateQRcode(text, width, height) -> engine.Texture2D
//   QRCodePicture.CombanitePicture(tex1, tex2, posx, posy, filename)
//   AvatarPicker.Pick(function(base64) ... end)
//   ImageCache.TryLoad(url) -> engine.Texture2D or nil
//   ImageCache.Save(url, tex)
//   Game.Utils.CopyPrefab(prefab) -> engine.GameObject
//   Game.Utils.SetNativeObject(node, path)
//   Game.Utils.GetTime(seconds) -> "yyyy-MM-dd HH:mm:ss"
//   Game.Utils.IsDoubleClick(context) -> boolean     context: ui.EventContext
//   Game.Utils.SaveLocalFile(key, text), LoadLocalFile(key) -> text or nil,
//       ClearLocalFile(uid)
//   Game.Utils.SaveScaledPicture(path, tex, heigth, width) -> engine.Texture2D
//   Game.Utils.LocalAddress(function(ok, latitude, longitude) ... end)
//   Game.Utils.IsGPSEnable() -> boolean
//   Game.Utils.DownloadFile(url, path, function() ... end)
//
// A callback is called once, in protected mode, and then released; one
// that is nil, or was released before its answer came, is not called.
#pragma once

namespace lua {
class LuaState;
}

namespace roomshell {

void BindPicturesScriptApi(lua::LuaState& state);
// Adds BindPicturesScriptApi to ScriptApi; called when the scene is built.
void RegisterPicturesScriptApi();

}  // namespace roomshell
