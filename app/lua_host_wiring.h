// InstallLuaHost: puts the Lua host and the network runtime into the
// application host's collaborator slots (host_collaborators.h), so that
// GameApplication.StartGame adds a VelLuaClient, UnExtendLua lists
// LuaConst.luaResDir, PlayMuisc and PlaySound load their clips through the
// resource manager, and awake, every frame and quit reach NimbraRuntime,
// whose log lines go to the Lua bridge's logger by level (ERROR to its error
// log, WARN to its warning log, the rest to its plain log). Slots already
// filled are kept. Called once when the scene is built, before its objects
// wake up.
#pragma once

void InstallLuaHost();
