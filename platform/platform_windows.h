// PlatformWindows: the desktop counterpart of PlatformAndroid. The desktop
// build has no host services, so the component only marks the platform in
// the scene.
#pragma once

#include "engine/component.h"

namespace roomshell {

class PlatformWindows : public engine::Component {};

}  // namespace roomshell
