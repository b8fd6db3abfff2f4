// ResetProcessState: returns what the shell keeps for the whole process to
// its state at start, so that a fixture begins (and leaves) as a fresh
// roomshell process would: the network client's registry and settings, the
// UI toolkit, the engine's screen, location, permission and Android bridge
// stand-ins, LuaConst's directories, the application host's and the start-up
// flow's collaborator slots, the application version and the voice service
// addresses.
//
// It needs no engine and touches none: what belongs to a live engine (the
// resource manager's objects, the store's configuration) is let go by the
// fixture while its engine still runs. The executables of the shell's own
// folders compile this file; the tests of a lower layer reset only that
// layer (testing::ResetNetworkState, ui::Toolkit::Reset, ...), because they
// do not link the shell.
#pragma once

namespace test_support {

void ResetProcessState();

}  // namespace test_support
