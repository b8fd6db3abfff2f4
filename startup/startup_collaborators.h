// The collaborators of the start-up flow that other subsystems provide: the
// resource manager's configuration reading and teardown, and the secure
// bootstrap that CheckNet runs. Each subsystem installs its side when it
// exists; an empty slot is skipped (for the bootstrap: CheckNet logs that
// none is built in and ends, leaving the version view up).
#pragma once

#include <functional>
#include <string>

#include "engine/task.h"

namespace roomshell {

class VerCheck;

struct StartupCollaborators {
  // ResourcesManager.ReadAssetConfig(base_path).
  std::function<void(const std::string& base_path)> read_asset_config;
  // ResourcesManager.DestroyAll().
  std::function<void()> destroy_all_resources;
  // The secure bootstrap, as a stepped task of the given VerCheck.
  std::function<engine::Task(VerCheck&)> secure_bootstrap;

  static StartupCollaborators& Get();
};

}  // namespace roomshell
