/*
 * Connects Voice to Lua and to the application host. Registration queues the binder with ScriptApi
 * and fills the host's cancel slot; the binder then describes the Voice class to a given Lua
 * state.
 */
#include "platform/voice_script_api.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/host_collaborators.h"
#include "app/script_api.h"
#include "engine/audio_clip.h"
#include "lua/lua_class.h"
#include "platform/lua_callback.h"
#include "platform/voice.h"

namespace roomshell {

void BindVoiceScriptApi(lua::LuaState& state) {
  // The properties read and write Voice's own references to VoiceServiceUrls, so an address set by
  // a script replaces the published one for later transfers.
  lua::Class<Voice>(state, "Voice")
      .StaticProperty(
          "VoiceUpload", []() -> const std::optional<std::string>& { return Voice::VoiceUpload; },
          [](std::optional<std::string> url) { Voice::VoiceUpload = std::move(url); })
      .StaticProperty(
          "VoiceDownload",
          []() -> const std::optional<std::string>& { return Voice::VoiceDownload; },
          [](std::optional<std::string> url) { Voice::VoiceDownload = std::move(url); })
      .Static("BeginRecord", &Voice::BeginRecord)
      .Static("EndRecord",
              [](const std::string& desk, const std::string& userid, lua::LuaFunction callback) {
                // LuaOnce adapts the Lua function to the native callback type; the boolean result
                // goes straight back to the script.
                return Voice::EndRecord(desk, userid, LuaOnce<std::string>(std::move(callback)));
              })
      .Static("DownLoad",
              [](const std::string& url, lua::LuaFunction callback) {
                Voice::DownLoad(url,
                                LuaOnce<std::shared_ptr<engine::AudioClip>>(std::move(callback)));
              })
      .Static("CrealRecord", &Voice::CrealRecord);
}

void RegisterVoiceScriptApi() {
  ScriptApi::Add(&BindVoiceScriptApi);
  auto& slot = HostCollaborators::Get().cancel_voice_recording;
  // Filled only when empty, so a handler installed earlier stays in place.
  if (!slot) slot = [] { Voice::CrealRecord(); };
}

}  // namespace roomshell
