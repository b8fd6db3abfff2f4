// SourceRelease: a release description (RELEASE.json) run from its module
// sources, as development mode serves it to the store
// (SecureAssetStore::ServeUnverified): the files every module's source
// folder makes under the release tool's layout (Lua files, resources, asset
// bundles and their configuration), with .proto files compiled in this
// process by libprotobuf's compiler library. The manifest is made from the
// description, unsigned; nothing is verified and nothing is written.
//
// A load reads every source once; a change is a new load. Main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layout/module_layout.h"
#include "resources/secure_asset_store.h"

namespace roomshell {

class SourceRelease : public SecureAssetStore::UnverifiedFiles {
 public:
  // Reads the description and collects every module. Throws
  // InvalidDataException for a description, layout or schema error, a
  // platform other than this client's, or a Lua file two modules provide;
  // the errors of reading files pass through.
  static std::shared_ptr<const SourceRelease> Load(const std::filesystem::path& description);

  const SecureAssetStore::ManifestPtr& manifest() const { return manifest_; }
  // The source folders of the modules, in description order.
  const std::vector<std::filesystem::path>& folders() const { return folders_; }
  // The source file a Lua name came from ("game/title.lua" ->
  // .../lua/game/title.lua); none for a name no module has.
  std::optional<std::filesystem::path> LuaSource(std::string_view name) const;
  // The Lua name of a source file; none for a file that is no Lua file of a
  // module.
  std::optional<std::string> LuaName(const std::filesystem::path& file) const;
  // Every Lua file by name with its bytes.
  const std::map<std::string, common::Bytes, std::less<>>& lua() const { return lua_; }

  std::optional<common::Bytes> Resource(std::string_view path) const override;
  std::optional<common::Bytes> Lua(std::string_view name) const override;

 private:
  SecureAssetStore::ManifestPtr manifest_;
  std::vector<std::filesystem::path> folders_;
  std::map<std::string, common::Bytes, std::less<>> resources_;
  std::map<std::string, common::Bytes, std::less<>> lua_;
  std::map<std::string, std::filesystem::path, std::less<>> lua_sources_;
};

// The layout development mode uses: the release tool's, with .proto files
// compiled in process.
const std::vector<release::LayoutRule>& DevelopmentLayout();

}  // namespace roomshell
