// The secure bootstrap: the start-up work that CheckNet runs. It decides
// which signed release the client runs (the factory manifest installed with
// the client, the cached manifest of the last good start, the channel's
// current one, under the manifest's selection rules), stops to offer an
// installer upgrade when the release asks for a newer installed application,
// makes every "base/" module available with progress, and only then stores
// the release as the new cached manifest, publishes its configuration and
// starts the game. Any sign of a forged, replayed or foreign release stops
// start-up with one message and a retry; an unreachable channel does not.
//
// The two stepped tasks are members of VerCheck (SecureBootstrapCore and
// SecureBootstrap, in secure_bootstrap.cpp); this header holds what the rest
// of the program needs around them. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace common {
class Json;
}

namespace roomshell {

class VerCheck;
class SecureReleaseManifest;

// Fills the start-up flow's collaborator slots with the shell's own
// services: the resource manager's ReadAssetConfig and DestroyAll, and the
// secure bootstrap as CheckNet's work; the UI toolkit's package and font
// loaders read through the resource manager.
void InstallSecureStartup();

// The release the last bootstrap run started the game on; none while no run
// has got that far (or since the latest run began).
struct StartedRelease {
  int64_t Sequence = 0;
  std::string ChannelUrl;
};
const std::optional<StartedRelease>& LastStartedRelease();
// A new start-up run has begun: none has started the game yet.
void ForgetStartedRelease();

// The end of a start-up that has made every base module of `release`
// available: publishes the release's version and voice addresses from its
// configuration `config` (the parsed init object), records it as started,
// disposes `check`'s view and starts the game. When the game's program does
// not start (its "Main" raises, or there is none) the start has failed: the
// release is forgotten as started, and `check` shows its view again with
// the message "游戏启动失败，请重试。", whose OK restarts the game.
void StartRelease(const SecureReleaseManifest& release, const common::Json& config,
                  VerCheck& check);

}  // namespace roomshell
