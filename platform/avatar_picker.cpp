#include "platform/avatar_picker.h"

#include <memory>
#include <utility>

#include "engine/android_bridge.h"
#include "engine/log.h"
#include "platform/sdk_call_back.h"

namespace roomshell {

void AvatarPicker::Pick(Callback<std::string> callback) {
  SDKCallBack* sdk = SDKCallBack::Instance();
  if (sdk == nullptr) {
    engine::Log::Warning("AvatarPicker: SDKCallBack 未就绪");
    Callback<std::string> call = std::move(callback);
    call("");
    return;
  }
  // Shared so that the failure path below can still answer after the
  // handler took the callback over.
  auto pending = std::make_shared<Callback<std::string>>(std::move(callback));
  sdk->PickImageCallback = [pending](std::string base64) {
    Callback<std::string> call = std::exchange(*pending, {});
    call(std::move(base64));
  };
  // Off Android the player class has no current activity, and the call on
  // the null object raises.
  try {
    engine::AndroidClass player(engine::AndroidClass::kPlayer);
    engine::AndroidObject activity = player.GetStaticObject("currentActivity");
    activity.Call("__pickImage", "OnPickImage");
  } catch (const std::exception& e) {
    engine::Log::Error(std::string("AvatarPicker: 拉起相册失败 ") + common::ErrorTypeName(e) +
                       ": " + e.what());
    sdk->PickImageCallback = {};
    Callback<std::string> call = std::exchange(*pending, {});
    call("");
  }
}

}  // namespace roomshell
