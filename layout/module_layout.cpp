/*
 * Reads a release description and gathers the files of each module it names. FromJson checks the
 * fields and resolves source folders, and CollectModule then runs the layout rules in list order
 * over one shared ModuleContent. FilesBelow does the folder walk for both built-in collectors, so
 * they skip and name files alike. Results are sorted at the end, whatever order the rules added
 * them in.
 */
#include "layout/module_layout.h"

#include <algorithm>
#include <set>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "secure/secure_release_manifest.h"

namespace roomshell::release {

namespace fs = std::filesystem;

namespace {

// Being noreturn lets callers test a pointer, call this and then use the pointer without an else
// branch.
[[noreturn]] void BadDescription(const std::string& why) {
  throw common::InvalidDataException("Release description: " + why);
}

// A missing field and one of another type give the same message.
const std::string& StringField(const common::Json& doc, const char* field) {
  const common::Json* v = doc.Find(field);
  if (v == nullptr || !v->IsString())
    BadDescription(std::string("\"") + field + "\" must be a string");
  return v->AsString();
}

common::Bytes FileBytes(const fs::path& file) {
  std::string text = common::ReadFile(file);
  return common::Bytes(text.begin(), text.end());
}

// Every regular file below `root` as (name relative to root, path), names
// joined with "/" and sorted, skipping names that begin with ".". `skip`
// lists top-level names another rule owns.
std::vector<std::pair<std::string, fs::path>> FilesBelow(const fs::path& root,
                                                         const std::set<std::string>& skip = {}) {
  std::vector<std::pair<std::string, fs::path>> files;
  // A missing folder counts as empty, so a module without lua/ is valid.
  if (!fs::is_directory(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string leaf = it->path().filename().string();
    // `skip` applies to direct children of `root` only: with "lua" in it, lua/a.lua is left out
    // but data/lua/a.txt is kept.
    const bool top = it.depth() == 0;
    if (leaf.starts_with(".") || (top && skip.contains(leaf))) {
      // Without this the walk would still enter a skipped folder, and a file such as .git/config
      // would pass because its own name has no leading dot.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files.emplace_back(fs::relative(it->path(), root).generic_string(), it->path());
  }
  // Directory iteration has no defined order; sorting makes the result the same on each run.
  std::sort(files.begin(), files.end());
  return files;
}

void CollectLua(const ModuleDescription&, const fs::path& root, ModuleContent& out) {
  for (auto& [name, file] : FilesBelow(root)) {
    if (!name.ends_with(".lua")) {
      throw common::InvalidDataException("Only .lua files belong under lua/: " + file.string());
    }
    // Lua names carry no module path, unlike resources: lua/game/title.lua becomes
    // "game/title.lua", the form a require of "game.title" is looked up by. The same name goes
    // into `lua_sources`, where CheckLua finds the source path.
    out.lua.push_back({name, FileBytes(file)});
    out.lua_sources.emplace_back(name, file);
  }
}

void CollectResources(const ModuleDescription& module, const fs::path& root, ModuleContent& out,
                      const std::set<std::string>& owned_elsewhere) {
  for (auto& [name, file] : FilesBelow(root, owned_elsewhere)) {
    // For module "base/base_script", cfg/a.json is named "base/base_script/cfg/a.json".
    out.resources.push_back({module.path + "/" + name, FileBytes(file)});
  }
}

void SortByName(std::vector<PackEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
}

}  // namespace

ReleaseDescription ReleaseDescription::FromJson(std::string_view text, const fs::path& base_dir) {
  const common::Json doc = common::Json::Parse(text);
  if (!doc.IsObject()) BadDescription("not a JSON object");
  ReleaseDescription d;
  d.platform = StringField(doc, "platform");
  const common::Json* sequence = doc.Find("sequence");
  // The tests run left to right, so AsInt64 is reached only for an integer. The message spells out
  // the upper bound and has to change along with MaxSequence.
  if (sequence == nullptr || !sequence->IsInteger() || sequence->AsInt64() < 1 ||
      sequence->AsInt64() > SecureReleaseManifest::MaxSequence) {
    BadDescription("\"sequence\" must be an integer from 1 to 9007199254740991");
  }
  d.sequence = sequence->AsInt64();
  d.channel_url = StringField(doc, "channel_url");
  const common::Json* init = doc.Find("init");
  if (init == nullptr || !init->IsObject()) BadDescription("\"init\" must be an object");
  d.init = *init;
  const common::Json* modules = doc.Find("modules");
  if (modules == nullptr || !modules->IsArray()) BadDescription("\"modules\" must be a list");
  for (const common::Json& m : modules->AsArray()) {
    if (!m.IsObject()) BadDescription("every module must be an object");
    ModuleDescription module;
    module.path = StringField(m, "path");
    module.version = StringField(m, "version");
    // An absolute source replaces `base_dir` altogether, as path joining does.
    module.source = base_dir / StringField(m, "source");
    // Checked here because FilesBelow would quietly treat a mistyped folder as an empty one.
    if (!fs::is_directory(module.source)) {
      BadDescription("source folder of " + module.path + " not found: " + module.source.string());
    }
    d.modules.push_back(std::move(module));
  }
  return d;
}

ReleaseDescription ReleaseDescription::Load(const fs::path& file) {
  // Made absolute first, so a bare file name still yields its folder and the module sources stay
  // right if the working folder changes later.
  return FromJson(common::ReadFile(file), fs::absolute(file).parent_path());
}

std::string ShownPath(const fs::path& file) {
  std::error_code ec;
  const fs::path relative = fs::relative(file, fs::current_path(ec), ec);
  if (ec || relative.empty() || relative.string().starts_with("..")) return file.string();
  return relative.string();
}

const std::vector<LayoutRule>& DefaultLayout() {
  static const std::vector<LayoutRule> layout = {
      {"lua", CollectLua},
      {"", nullptr},  // resources: filled in by CollectModule with the owned names
  };
  return layout;
}

ModuleContent CollectModule(const ModuleDescription& module,
                            const std::vector<LayoutRule>& layout) {
  // Folder names are gathered before any rule runs, so the resource rule leaves out owned folders
  // even when their rules come later in the list.
  std::set<std::string> owned;
  for (const LayoutRule& rule : layout) {
    if (!rule.folder.empty()) owned.insert(rule.folder);
  }
  ModuleContent content;
  for (const LayoutRule& rule : layout) {
    if (!rule.folder.empty()) {
      // Called even when the folder does not exist, so a collector must cope with a missing
      // `root`.
      rule.collect(module, module.source / rule.folder, content);
    } else if (rule.collect) {
      // Sees what earlier rules put into `content` and may rewrite it, which is why such a rule's
      // place in the list matters.
      rule.collect(module, module.source, content);
    } else {
      CollectResources(module, module.source, content, owned);
    }
  }
  // Sorting waits until the last rule has run, because a rule may append entries out of order, as
  // CompiledProtoRule does.
  SortByName(content.resources);
  SortByName(content.lua);
  std::sort(content.lua_sources.begin(), content.lua_sources.end());
  return content;
}

}  // namespace roomshell::release
