// ShellServices: the one set of the shell's services, as main builds it
// before the scene exists and hands it to the application host
// (HostCollaborators::Get()). It holds the Lua host, the network runtime,
// the resource manager's UI loaders and audio clips, the UI renderer, the
// debug console and the crash reporter (InstallLuaHost), and accessors of
// the scene's single instances: PlatformAndroid, SDKCallBack and VerCheck,
// each answering its static Instance(), plus voice recording's cancel.
//
// InstallShellServices installs that set, fills the start-up flow's slots
// (InstallSecureStartup) and registers the script API families outside
// app/ (RegisterShellScriptApi); the scene built afterwards (BuildStartupScene) finds every
// slot filled. Called once, on the main thread, before the engine's first
// frame.
#pragma once

#include "app/host_collaborators.h"

namespace roomshell {

HostCollaborators ShellServices();
void InstallShellServices();

// Registers the script API families bound outside app/ (the voice and
// picture services, Hotupdate) with ScriptApi, so that ScriptApi::BindAll
// binds the whole API a game sees. Both start-up paths call it; adding a
// family twice binds it once.
void RegisterShellScriptApi();

}  // namespace roomshell
