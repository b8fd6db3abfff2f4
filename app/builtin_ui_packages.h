// The UI packages the application carries inside itself, available before
// any module is downloaded: "base/embed/ui/Hotupdate" (the start-up screen,
// component "Version") and "base/embed/ui/DebugLog" (the debug console,
// component "Main"). RegisterBuiltinUiPackages makes them the UI toolkit's
// built-in resources; calling it again changes nothing.
#pragma once

namespace roomshell {

void RegisterBuiltinUiPackages();

}  // namespace roomshell
