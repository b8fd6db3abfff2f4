// AvatarPicker: lets the user pick a picture through the host activity
// ("__pickImage", answered by the message "OnPickImage" to SDKCallBack) and
// hands it to Lua as base64 text.
//
// Pick always ends in exactly one call of its callback, with the picture or
// with "" (nothing picked, no SDKCallBack, or the activity could not be
// asked: off Android, or the call raised, logged as an error), unless a
// later Pick replaced it: one pick is pending at a time. Static; main
// thread only.
#pragma once

#include <string>

#include "platform/callback.h"

namespace roomshell {

class AvatarPicker {
 public:
  static void Pick(Callback<std::string> callback);
};

}  // namespace roomshell
