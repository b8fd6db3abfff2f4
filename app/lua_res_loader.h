// LuaResLoader: the Lua bridge's file loader in a built application. Every
// Lua source - "Main.lua" and each module `require` asks for - comes from
// SecureAssetStore::ReadLua, that is from a module of the authenticated,
// loaded release. Nothing else is consulted: no file on disk and no
// resource built into the application, so only released code can run.
//
// A name the release does not hold fails with the store's error, "Lua
// module absent from authenticated release", which reaches the Lua code that
// asked for the module.
//
// Data files a script reads by name (pb.loadfile("proto/game.pb")) are the
// resources of the loaded modules: the name is looked up under each loaded
// module's path, and exactly one module may hold it (a name two modules
// hold is an error rather than a silent choice). Main thread only.
#pragma once

#include <optional>
#include <string>

#include "lua/lua_file_loader.h"

namespace roomshell {

class LuaResLoader : public lua::LuaFileLoader {
 public:
  std::optional<common::Bytes> ReadFile(const std::string& fileName) override;
  std::string MissingText(const std::string& fileName) const override;
  std::optional<common::Bytes> ReadDataFile(const std::string& fileName) override;
};

}  // namespace roomshell
