// PlatformIOS: the iOS counterpart of PlatformAndroid. The iOS host hands
// over the room id by sending "InsertRoom" to this component's object; the
// shell reads it once with GetRoomID, which hands it out and forgets it.
//
// Main thread only.
#pragma once

#include <string>

#include "engine/component.h"

namespace roomshell {

class PlatformIOS : public engine::Component {
 public:
  // The component, from its Awake until it is destroyed; null otherwise.
  static PlatformIOS* Instance();

  // Stores the room id the host handed over (message "InsertRoom").
  void InsertRoom(std::string roomid);
  // The stored room id, which is then reset to "".
  static std::string GetRoomID();

  void Awake() override;
  void OnDestroy() override;
};

}  // namespace roomshell
