/*
 * Gives the crash reporter the current manifest's sequence, channel and loaded modules, or leaves
 * it untouched when there is no manifest.
 */
#include "startup/running_release.h"

#include <optional>
#include <string>

#include "crash/crash_reporter.h"
#include "resources/secure_asset_store.h"

namespace roomshell {

void PublishRunningRelease() {
  const SecureAssetStore::ManifestPtr& manifest = SecureAssetStore::Manifest();
  if (!manifest) return;
  std::string modules;
  for (const std::string& path : manifest->ModuleOrder) {
    std::optional<std::string> version = SecureAssetStore::LocalVersion(path);
    // Modules without a local version are left out, so the text reads like "extend/a 1.2, extend/b
    // 3".
    if (!version) continue;
    if (!modules.empty()) modules += ", ";
    modules += path + " " + *version;
  }
  crash::CrashReporter::SetRelease(
      std::to_string(manifest->Sequence) + " (channel " + manifest->ChannelUrl + ")", modules);
}

}  // namespace roomshell
