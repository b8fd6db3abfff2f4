// ScriptApi: the shell's classes as the Lua program sees them, bound into
// every Lua state the host starts (VelLuaClient::Bind).
//
// The classes are bound in families, one binding file each (script_api_*.cpp
// in this folder for the families the application host links; the
// subsystems built on top of it - start-up, platform services - keep their
// binding beside their classes). A family outside this folder registers its
// binder once, before the game starts:
//
//   ScriptApi::Add(&BindVoiceScriptApi);   // void(lua::LuaState&)
//
// BindAll binds this folder's families, then every registered one in the
// order added. Argument errors name the class and the member (lua_class.h).
// The bound set is listed in docs/script-api.md. Main thread only.
#pragma once

#include <vector>

namespace lua {
class LuaState;
}

namespace roomshell {

class ScriptApi {
 public:
  using Binder = void (*)(lua::LuaState&);

  // Adds a family; adding the same binder twice binds it once.
  static void Add(Binder binder);
  static void BindAll(lua::LuaState& state);

  // This folder's families.
  // GameApplication, Version, LuaWWW, VelAnimationCurve.
  static void BindApplication(lua::LuaState& state);
  // nimbra.client.NetManager, nimbra.host.LuaNetClient.
  static void BindNetwork(lua::LuaState& state);
  // nimbra.host.ResourcesManager.
  static void BindResources(lua::LuaState& state);
  // engine.*: log, time, application, scene objects, audio, assets.
  static void BindEngine(lua::LuaState& state);
  // ui.*: packages, objects, components, text, buttons, sliders, lists,
  // controllers, the root.
  static void BindUi(lua::LuaState& state);

 private:
  static std::vector<Binder>& Registered();
};

}  // namespace roomshell
