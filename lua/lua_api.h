// The Lua C API as the bridge sees it (LuaJIT, 5.1 ABI).
#pragma once

#include <lua.hpp>
