/*
 * Turns a release description and its module folders into a manifest and in-memory maps of Lua
 * files and resources. Load does all the collecting and throws at the first problem, so a caller
 * never gets a half-filled release. The other methods then just look things up in those maps,
 * which do not change after Load returns.
 */
#include "devmode/source_release.h"

#include "common/errors.h"
#include "layout/asset_layout.h"
#include "layout/proto_layout.h"
#include "resources/resources_manager.h"
#include "secure/secure_release_manifest.h"

namespace roomshell {

namespace fs = std::filesystem;

const std::vector<release::LayoutRule>& DevelopmentLayout() {
  // Built on the first call and shared from then on. Inserting before the last element relies on
  // the default layout ending with its catch-all rule.
  static const std::vector<release::LayoutRule> layout = [] {
    std::vector<release::LayoutRule> rules = release::DefaultLayout();
    // Before the catch-all rule, which then leaves assets/ alone.
    rules.insert(rules.end() - 1, release::AssetLayoutRule());
    // After it: the .proto files are among the resources it collected.
    rules.push_back(release::CompiledProtoRule(release::CompileProtoInProcess));
    return rules;
  }();
  return layout;
}

std::shared_ptr<const SourceRelease> SourceRelease::Load(const fs::path& description) {
  const release::ReleaseDescription d = release::ReleaseDescription::Load(description);
  // Checked before any module is collected, so a wrong platform fails without reading the sources.
  if (d.platform != nimbra::host::ResourcesManager::OS_Dir) {
    throw common::InvalidDataException("the release is for the platform " + d.platform +
                                       ", this client runs " +
                                       nimbra::host::ResourcesManager::OS_Dir);
  }
  auto release = std::make_shared<SourceRelease>();
  auto manifest = std::make_shared<SecureReleaseManifest>();
  manifest->Sequence = d.sequence;
  manifest->Platform = d.platform;
  manifest->ChannelUrl = d.channel_url;
  while (manifest->ChannelUrl.ends_with("/")) manifest->ChannelUrl.pop_back();
  manifest->InitJson = d.init.Write();
  // Maps each Lua name to the module that first provided it, so the error for a duplicate can name
  // both.
  std::map<std::string, std::string, std::less<>> lua_owner;
  for (const release::ModuleDescription& module : d.modules) {
    if (manifest->Modules.contains(module.path))
      throw common::InvalidDataException("the module " + module.path + " is listed twice");
    SecureReleaseManifest::Module listed;
    listed.Path = module.path;
    listed.Version = module.version;
    manifest->Modules.emplace(module.path, listed);
    manifest->ModuleOrder.push_back(module.path);
    // Absolute and with links resolved, so that different spellings of a folder give the same
    // path.
    release->folders_.push_back(fs::weakly_canonical(fs::absolute(module.source)));

    release::ModuleContent content = release::CollectModule(module, DevelopmentLayout());
    // Unlike Lua files, a resource name that comes again replaces the earlier entry.
    for (release::PackEntry& entry : content.resources)
      release->resources_[entry.name] = std::move(entry.data);
    for (release::PackEntry& entry : content.lua) {
      // The client refuses a Lua file that two modules provide.
      auto [it, fresh] = lua_owner.emplace(entry.name, module.path);
      if (!fresh) {
        throw common::InvalidDataException("Lua file " + entry.name + " is in both " + it->second +
                                           " and " + module.path);
      }
      release->lua_[entry.name] = std::move(entry.data);
    }
    for (auto& [name, file] : content.lua_sources)
      release->lua_sources_[name] = fs::weakly_canonical(fs::absolute(file));
  }
  // Tested after the loop, since the description may list the modules in any order.
  if (!manifest->Modules.contains("base/base_script"))
    throw common::InvalidDataException("the release has no module base/base_script");
  release->manifest_ = std::move(manifest);
  return release;
}

std::optional<fs::path> SourceRelease::LuaSource(std::string_view name) const {
  auto it = lua_sources_.find(name);
  if (it == lua_sources_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SourceRelease::LuaName(const fs::path& file) const {
  // Must be normalised just as Load did for lua_sources_, or equal files would not compare equal.
  // weakly_canonical also accepts a path that no longer exists, such as a deleted file.
  const fs::path wanted = fs::weakly_canonical(fs::absolute(file));
  for (const auto& [name, source] : lua_sources_) {
    if (source == wanted) return name;
  }
  return std::nullopt;
}

std::optional<common::Bytes> SourceRelease::Resource(std::string_view path) const {
  // The map's std::less<> lets find take the string_view without building a string.
  auto it = resources_.find(path);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

std::optional<common::Bytes> SourceRelease::Lua(std::string_view name) const {
  auto it = lua_.find(name);
  if (it == lua_.end()) return std::nullopt;
  return it->second;
}

}  // namespace roomshell
