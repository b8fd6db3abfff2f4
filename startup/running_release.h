// PublishRunningRelease: tells the crash reporter which release runs (its
// sequence and channel) and the versions of its modules registered so far;
// the bootstrap calls it when a release starts and Hotupdate when an
// extension module is ready. Main thread only.
#pragma once

namespace roomshell {

void PublishRunningRelease();

}  // namespace roomshell
