/*
 * Exposes Hotupdate to Lua in two steps: registration only hands a function pointer to ScriptApi,
 * and the binding itself runs later, once there is a Lua state to bind to. The fields are bound
 * directly to the object's members, so a script polling Progress or Done reads what the loading
 * task last wrote.
 */
#include "startup/hotupdate_script_api.h"

#include <memory>
#include <optional>
#include <string>

#include "app/script_api.h"
#include "lua/lua_class.h"
#include "startup/hotupdate.h"

namespace roomshell {

void BindHotupdateScriptApi(lua::LuaState& state) {
  lua::Class<Hotupdate>(state, "Hotupdate")
      .Constructor([](const std::string& base_path, const std::string& local_version,
                      const std::string& server_version) {
        // Must be a shared_ptr, because LoadAsset calls shared_from_this.
        return std::make_shared<Hotupdate>(base_path, local_version, server_version);
      })
      .Constructor([](const std::string& base_path, const Version& local_version,
                      const Version& server_version) {
        return std::make_shared<Hotupdate>(base_path, local_version, server_version);
      })
      .Static("GetLocalVersion",
              [](const std::string& base_path) -> std::shared_ptr<Version> {
                std::optional<Version> version = Hotupdate::GetLocalVersion(base_path);
                // The optional is turned into a pointer, with null standing for no version.
                return version ? std::make_shared<Version>(*version) : nullptr;
              })
      .Method("LoadAsset", &Hotupdate::LoadAsset)
      .Method("SetTipCallback", &Hotupdate::SetTipCallback)
      .Field("TextTip", &Hotupdate::TextTip)
      .Field("AssetName", &Hotupdate::AssetName)
      .Field("HideDetail", &Hotupdate::HideDetail)
      .Field("Progress", &Hotupdate::Progress)
      .Field("Done", &Hotupdate::Done);
}

void RegisterHotupdateScriptApi() { ScriptApi::Add(&BindHotupdateScriptApi); }

}  // namespace roomshell
