// InstallLuaHost: fills the application host's collaborator slots that this
// folder and those below it serve (host_collaborators.h), so that
// GameApplication.StartGame adds a VelLuaClient and makes the TestConsole
// and the ExceptionReporter, UnExtendLua lists LuaConst.luaResDir, PlayMuisc
// and PlaySound load their clips through the resource manager, awake
// installs the resource manager's UI loaders and the UI renderer, and awake,
// every frame and quit reach NimbraRuntime, whose log lines go to the Lua
// bridge's logger by level (ERROR to its error log, WARN to its warning log,
// the rest to its plain log). Slots already filled are kept.
//
// The set of the whole shell (ShellServices, startup/shell_services.h)
// starts from these; fixtures that run the Lua host without the rest of the
// shell call the form without arguments, which fills HostCollaborators::Get().
#pragma once

namespace roomshell {

struct HostCollaborators;

void InstallLuaHost(HostCollaborators& with);
void InstallLuaHost();

}  // namespace roomshell
