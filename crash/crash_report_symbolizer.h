// SymbolizeCrashReport: names the frames of a report that CrashReporter's
// handler wrote as raw addresses, after the fact, in a process that is not
// dying: the report's own memory map says which file each address fell in
// and where that file was loaded, and libdw reads the function names (and
// source lines, where the file carries them) from those files on disk.
//
//   #0 0x000055d0c0a1b2c3                  before
//   #0 0x000055d0c0a1b2c3 engine::FrameClock::WaitForNextFrame()+0x43 (engine/frame_clock.cpp:57)
//   [roomshell]
//
// The first frame is the interrupted instruction itself; the others are
// return addresses, looked up one byte back so that a call at the end of a
// function names that function. A frame the walk found by scanning the
// stack or by a frame pointer keeps its mark at the end of its line:
//
//   #3 0x00007f0a11223344 (scanned)        before
//   #3 0x00007f0a11223344 lua_pcall+0x45 [libluajit-5.1.so.2] (scanned)
//
// A frame whose file is gone, or whose
// executable no longer has the build id the report names (rebuilt or
// upgraded since the crash), keeps its raw address with a word saying why,
// rather than a wrong name. Everything else in the report stays as it was.
// A report that is already symbolized, or has no backtrace, comes back
// unchanged. Any thread; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crash {

std::string SymbolizeCrashReport(std::string_view report);

// The frames of this process's own backtrace (innermost first: the first an
// instruction, the others return addresses) named the same way, one
// "#N 0x... name+0x.. (file:line) [file]" a line, from the memory map as it
// is now.
std::string SymbolizeFrames(const std::vector<uintptr_t>& frames);

}  // namespace crash
