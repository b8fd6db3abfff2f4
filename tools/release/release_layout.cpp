#include "tools/release/release_layout.h"

#include <iostream>

#include "common/atomic_file.h"
#include "engine/asset_bundle_assets.h"
#include "tools/release/proto_layout.h"

namespace roomshell::release {

namespace fs = std::filesystem;

const std::vector<LayoutRule>& ReleaseLayout() {
  static const std::vector<LayoutRule> layout = [] {
    std::vector<LayoutRule> rules = DefaultLayout();
    // Before the catch-all rule, which then leaves assets/ alone.
    rules.insert(rules.end() - 1, AssetLayoutRule());
    // After it: the .proto files are among the resources it collected.
    rules.push_back(ProtoLayoutRule());
    return rules;
  }();
  return layout;
}

int RunBundleCommand(const fs::path& folder, const fs::path& out) {
  FolderBundle built = BuildFolderBundle(folder, folder.filename().string());
  common::AtomicReplace(out, common::AsText(built.bytes));
  for (const BundleListing& e : built.entries)
    std::cout << engine::AssetTypeName(e.type) << " " << e.name << " " << e.bytes << "\n";
  std::cout << out.string() << ": " << built.entries.size() << " assets, " << built.bytes.size()
            << " bytes\n";
  return 0;
}

}  // namespace roomshell::release
