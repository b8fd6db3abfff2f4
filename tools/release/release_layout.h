// The layout `build` uses and the `bundle` command.
#pragma once

#include <filesystem>
#include <vector>

#include "layout/asset_layout.h"
#include "layout/module_layout.h"

namespace roomshell::release {

// The default layout with the assets rule and the .proto rule (protoc,
// tools/release/proto_layout.h) added: what `build` uses.
const std::vector<LayoutRule>& ReleaseLayout();

// `bundle FOLDER --out FILE`: writes the bundle and prints one line per
// entry (kind, name, bytes). Returns the exit code.
int RunBundleCommand(const std::filesystem::path& folder, const std::filesystem::path& out);

}  // namespace roomshell::release
