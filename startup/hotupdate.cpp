/*
 * A script and the loading task share one Hotupdate object: the task writes Progress, Done and
 * TextTip, and the script reads them between frames. Each round of the task makes one EnsureModule
 * call and ends in success, in a stored message, or in a wait for the retry flag.
 */
#include "startup/hotupdate.h"

#include "app/game_application.h"
#include "engine/log.h"
#include "resources/secure_asset_store.h"
#include "startup/running_release.h"

namespace roomshell {

Hotupdate::Hotupdate(std::string base_path, const std::string& local_version,
                     const std::string& server_version)
    : Hotupdate(std::move(base_path), Version(local_version), Version(server_version)) {}

Hotupdate::Hotupdate(std::string base_path, const Version& local_version,
                     const Version& server_version)
    : _base_path(std::move(base_path)),
      _server_version(server_version),
      _local_version(local_version) {}

std::optional<Version> Hotupdate::GetLocalVersion(const std::string& base_path) {
  std::optional<std::string> text = SecureAssetStore::LocalVersion(base_path);
  if (!text) return std::nullopt;
  return Version(*text);
}

void Hotupdate::LoadAsset() {
  GameApplication* app = GameApplication::Instance();
  if (app == nullptr || app->IsDestroyed()) {
    engine::Log::Warning("[Hotupdate] no application host to load " + _base_path + " on");
    return;
  }
  // shared_from_this needs the object to be owned by a shared_ptr already; one built on the stack
  // would throw here.
  app->StartCoroutine(__LoadAsset(shared_from_this()));
}

engine::Task Hotupdate::__LoadAsset(std::shared_ptr<Hotupdate> self) {
  for (;;) {
    // Lives in the task's frame, so the callback's reference stays valid while the task waits, and
    // each round starts without an old error.
    std::optional<std::string> error;
    co_yield SecureAssetStore::EnsureModule(
        self->_base_path, [raw = self.get()](float value) { raw->Progress = value; },
        [&error](const std::optional<std::string>& message) { error = message; });
    if (!error) {
      self->Done = true;
      self->Progress = 1;
      // The crash reporter's module list is rebuilt now that this module has loaded.
      PublishRunningRelease();
      co_return;
    }
    if (!self->_tip_callback) {
      self->TextTip = *error;
      co_return;
    }
    // Shared with the retry action, which the script may keep and call
    // after this task has gone.
    auto retry = std::make_shared<bool>(false);
    // Called through a copy, so the script can set another tip callback from inside this one
    // without destroying the function being run.
    TipCallback callback = self->_tip_callback;
    callback(*error, [retry] { *retry = true; });
    while (!*retry) co_yield engine::NextFrame{};
  }
}

}  // namespace roomshell
