// The application host's own classes: GameApplication, Version, LuaWWW,
// VelAnimationCurve (and the engine curve it holds).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/game_application.h"
#include "app/lua_www.h"
#include "app/script_api.h"
#include "app/vel_animation_curve.h"
#include "app/version.h"
#include "common/errors.h"
#include "engine/animation_curve.h"
#include "lua/lua_class.h"

namespace roomshell {

namespace {

// A Lua function reference as the application host stores its callbacks.
// Called from inside a script's call (a "busy" answer), an error raised by
// the function passes out of Call into that script; called by the shell on
// its own, the error is reported as the callback's.
class LuaScriptFunction final : public ScriptFunction {
 public:
  explicit LuaScriptFunction(lua::LuaFunction fn) : fn_(std::move(fn)) {}
  bool IsPresent() const override { return fn_.IsPresent(); }
  void Call(int result) override { fn_.CallOrPassOn(result); }
  void Call(int result, const std::string& text) override { fn_.CallOrPassOn(result, text); }
  void Release() override { fn_.Release(); }

 private:
  lua::LuaFunction fn_;
};

// An empty function becomes a null pointer, not a wrapper around nothing, so ShareLink and WXLogin
// can receive null when the script gave no callback.
std::shared_ptr<ScriptFunction> Wrap(lua::LuaFunction fn) {
  if (!fn) return nullptr;
  return std::make_shared<LuaScriptFunction>(std::move(fn));
}

// Inherits refers to engine::Component, which BindAll has already bound through BindEngine.
// PlayMuisc and PlaySound each name two C++ overloads, so a static_cast picks the one meant and
// each is registered under the same Lua name. The member names are what scripts call, odd
// spellings included; changing one here breaks those scripts.
void BindGameApplication(lua::LuaState& state) {
  using G = GameApplication;
  lua::Class<G>(state, "GameApplication")
      .HeldWeakly()
      .Inherits<engine::Component>()
      .StaticReadOnly("Instance", [] { return G::Instance(); })
      .StaticField("HideSdk", &G::HideSdk)
      .Field("buildApp", &G::buildApp)
      .Field("printLog", &G::printLog)
      .Field("accountTest", &G::accountTest)
      .Field("musicSource", &G::musicSource)
      .Field("voiceSource", &G::voiceSource)
      .Property("StopMusic", &G::StopMusic, &G::set_StopMusic)
      .Property(
          "GameInfo", [](const G& g) { return g.GameInfo(); },
          [](G& g, std::string info) { g.set_GameInfo(std::move(info)); })
      .Property("MusicValue", &G::MusicValue, &G::set_MusicValue)
      .Property("SoundValue", &G::SoundValue, &G::set_SoundValue)
      .Method("RestartGame", &G::RestartGame)
      .Method("UnExtendLua",
              [](G& g, lua::LuaTable game_data) {
                // The table is unpacked here, so UnExtendLua receives just the string. A table
                // without a usable bundle raises an error before the application is asked to do
                // anything.
                std::optional<std::string> bundle = game_data.Get<std::string>("bundle");
                if (!bundle)
                  throw common::ArgumentNullException("game_data.bundle is not a string");
                g.UnExtendLua(*bundle);
              })
      .Method("ShareLink",
              [](G& g, int id, const std::string& json_data, lua::LuaFunction callback) {
                g.ShareLink(id, json_data, Wrap(callback));
              })
      .Method("CopyToClipboard", &G::CopyToClipboard)
      .Method("GetBatteryLevel", &G::GetBatteryLevel)
      .Method("InitBugly", &G::InitBugly)
      .Method("SetBuglyUserID", &G::SetBuglyUserID)
      .Method("AddBuglyUserValue", &G::AddBuglyUserValue)
      .Method("WXLogin", [](G& g, lua::LuaFunction callback) { g.WXLogin(Wrap(callback)); })
      .Method("GetRoomID", &G::GetRoomID)
      .Method("PlayMuisc",
              static_cast<void (G::*)(const std::string&, const std::string&)>(&G::PlayMuisc))
      .Method("PlayMuisc", static_cast<void (G::*)(const std::string&)>(&G::PlayMuisc))
      .Method("PlayVoice", &G::PlayVoice)
      .Method("PlaySound",
              static_cast<void (G::*)(const std::string&, const std::string&)>(&G::PlaySound))
      .Method("PlaySound", static_cast<void (G::*)(const std::string&)>(&G::PlaySound))
      .Method("InitBaiduMap", &G::InitBaiduMap);
}

// A nil from Lua is replaced with a fixed text, so Version is always built from a string. The two
// static readers below treat nil the same way.
std::shared_ptr<Version> NewVersion(const std::optional<std::string>& text) {
  return std::make_shared<Version>(text.value_or(""));
}

// The default object is made when the first state is bound and is then shared with states bound
// later, because the static outlives each of them.
void BindVersion(lua::LuaState& state) {
  // One object for the process: it is the same DEFUALT on every read.
  static const auto kDefault = std::make_shared<Version>(Version::DEFUALT());
  lua::Class<Version>(state, "Version")
      .Constructor(&NewVersion)
      .StaticReadOnly("DEFUALT", [] { return kDefault; })
      .Static("ReadVersion",
              [](const std::optional<std::string>& text, int index) {
                // The index is passed on as the script gave it; no shift from Lua's counting from
                // 1 is made here.
                return Version::ReadVersion(text.value_or(""), index);
              })
      .Static("ReadVersionArray",
              [](const std::optional<std::string>& text) {
                // An empty optional stands for a text that gave no parts, which keeps it distinct
                // from a list. Otherwise the parts are copied into a vector of int32_t, the form
                // handed to the binding.
                std::optional<std::vector<int32_t>> out;
                if (auto parts = Version::ReadVersionArray(text.value_or(""))) {
                  out.emplace(parts->begin(), parts->end());
                }
                return out;
              })
      .Property("max_version", &Version::max_version, &Version::set_max_version)
      .Property("min_version", &Version::min_version, &Version::set_min_version)
      .Property("pack_version", &Version::pack_version, &Version::set_pack_version)
      .Method("FillData", &Version::FillData)
      .Method("ContainAll", &Version::ContainAll)
      .Method("ToString", [](const Version& v) { return v.ToString(); });
}

// The constructor takes the URL and already sends the request. texture is bound as a read-only
// member, yet reading it can do work: the first read after success decodes the body, and later
// reads return the same object.
void BindLuaWWW(lua::LuaState& state) {
  lua::Class<LuaWWW>(state, "LuaWWW")
      .Constructor<std::string>()
      .ReadOnly("isDone", &LuaWWW::isDone)
      .ReadOnly("progress", &LuaWWW::progress)
      .ReadOnly("error", &LuaWWW::error)
      .ReadOnly("text", &LuaWWW::text)
      .ReadOnly("bytes", &LuaWWW::bytes)
      .ReadOnly("texture", &LuaWWW::texture)
      .Method("Dispose", &LuaWWW::Dispose);
}

// The engine curve is bound first because VelAnimationCurve's property hands one out. That getter
// builds a shared_ptr that points at the member but shares ownership of the whole asset, so a
// script that keeps just the curve also keeps the asset alive.
void BindAnimationCurve(lua::LuaState& state) {
  using engine::AnimationCurve;
  lua::Class<AnimationCurve>(state, "engine.AnimationCurve")
      .Constructor<>()
      .ReadOnly("length", &AnimationCurve::length)
      .Method("Evaluate", &AnimationCurve::Evaluate)
      .Method("AddKey",
              [](AnimationCurve& c, float time, float value) {
                // The short form fills both tangents with 0: AddKey(1, 5) adds the key {1, 5, 0,
                // 0}. The long form below takes them from the script.
                return c.AddKey({time, value, 0, 0});
              })
      .Method("AddKey",
              [](AnimationCurve& c, float time, float value, float in, float out) {
                return c.AddKey({time, value, in, out});
              })
      .Method("GetKey", [](const AnimationCurve& c, int index) {
        // Indices count from 0, so a curve of length 3 accepts 0, 1 and 2 and refuses 3. The
        // negative test must come before the cast below, which would turn -1 into a huge size_t.
        if (index < 0 || index >= c.length())
          throw common::IndexOutOfRangeException("key index " + std::to_string(index) +
                                                 " out of range");
        const engine::Keyframe& k = c.keys()[static_cast<size_t>(index)];
        // The four numbers are copies, so changing them in Lua leaves the key as it was.
        return std::tuple<float, float, float, float>(k.time, k.value, k.inTangent, k.outTangent);
      });

  lua::Class<VelAnimationCurve>(state, "VelAnimationCurve")
      .Constructor<>()
      .Property(
          "animationCurve",
          [](std::shared_ptr<VelAnimationCurve> self) {
            // The curve inside the asset, so changes made through it stay.
            return std::shared_ptr<AnimationCurve>(self, &self->animationCurve);
          },
          [](VelAnimationCurve& self, const AnimationCurve& curve) {
            // Assigning copies the keys into the existing member instead of replacing the object,
            // so a curve the script fetched earlier through the getter still refers to this asset
            // and shows the new content.
            self.animationCurve = curve;
          });
}

}  // namespace

void ScriptApi::BindApplication(lua::LuaState& state) {
  BindGameApplication(state);
  BindVersion(state);
  BindLuaWWW(state);
  BindAnimationCurve(state);
}

}  // namespace roomshell
