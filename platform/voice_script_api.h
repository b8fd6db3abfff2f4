// Voice's script members, bound by the Lua host once registered (all
// static, on the global class "Voice"):
//   Voice.BeginRecord()
//   Voice.EndRecord(desk, userid, function(filename) ... end) -> boolean
//   Voice.DownLoad(filename, function(clip) ... end)    clip: engine.AudioClip
//   Voice.CrealRecord()
//   Voice.VoiceUpload, Voice.VoiceDownload              strings, or nil
// A callback is called once and then released; a callback that is nil, or
// was released before its answer came, is not called.
#pragma once

namespace lua {
class LuaState;
}

namespace roomshell {

void BindVoiceScriptApi(lua::LuaState& state);
// Adds BindVoiceScriptApi to ScriptApi and makes Voice::CrealRecord the
// application host's way to cancel voice recording (a game restart drops
// the recording and the caches); called when the scene is built.
void RegisterVoiceScriptApi();

}  // namespace roomshell
