// Hotupdate's script members, bound by the Lua host once registered:
//   Hotupdate.New(base_path, local_version, server_version)  three strings,
//       or a string and two Version objects
//   Hotupdate.GetLocalVersion(base_path) -> Version or nil
//   h:LoadAsset(), h:SetTipCallback(function(text, retry) ... end), where
//       retry is a function the script calls to start over
//   fields TextTip, AssetName, HideDetail, Progress, Done
#pragma once

namespace lua {
class LuaState;
}

namespace roomshell {

void BindHotupdateScriptApi(lua::LuaState& state);
// Adds BindHotupdateScriptApi to ScriptApi; called when the scene is built.
void RegisterHotupdateScriptApi();

}  // namespace roomshell
