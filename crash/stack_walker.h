// StackWalker: the frames of a thread, innermost first, found from the
// registers of a signal's context inside the signal handler itself.
//
// Everything here is safe in a dying process: no allocation, no lock, no
// call outside the kernel's. Memory is read only where the process's map
// (MappedMemory, parsed from the text of /proc/self/maps that the handler
// read into a buffer of its own) says it is readable, so a wild pointer
// ends a walk instead of faulting.
//
// How each frame is found:
//   context        the interrupted instruction (the first frame)
//   cfi            the call frame information of the file the code lies in
//                  (its .eh_frame, through .eh_frame_hdr's table)
//   frame pointer  the saved frame pointer and return address beside it,
//                  where the code has no such information (generated code,
//                  hand-written assembly) and the frame pointer looks sound
//   scanned        the next word up the stack that points just behind a call
//                  instruction in executable memory, where neither works
// After a scanned frame the walk goes on with the call frame information of
// the code it found, so one frame of generated code costs one scanned frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crash {

class MappedMemory {
 public:
  static constexpr int kMaxRanges = 8192;

  struct Range {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    uint64_t offset = 0;  // in the mapped file
    uint64_t inode = 0;
    uint32_t device = 0;
    bool readable = false;
    bool executable = false;
    bool special = false;  // "[vdso]" and the like: one mapping, one object
  };

  // Reads the lines of /proc/self/maps in `text`; ranges past kMaxRanges
  // are left out. Mappings that may fault on reading ([vvar], devices) are
  // kept as unreadable.
  void Parse(const char* text, size_t length);

  int size() const { return count_; }
  const Range* Find(uintptr_t address) const;
  // Copies `n` bytes at `address` when all of them lie in readable ranges.
  bool Read(uintptr_t address, void* out, size_t n) const;
  template <class T>
  bool Read(uintptr_t address, T& out) const {
    return Read(address, &out, sizeof out);
  }
  bool IsCode(uintptr_t address) const;
  // Whether the instruction that ends at `address` is a call: what a return
  // address must follow.
  bool FollowsCall(uintptr_t address) const;
  // The first mapping of the object that `range` belongs to: where its ELF
  // header is (null for memory of no file).
  const Range* ObjectStart(const Range& range) const;

 private:
  Range ranges_[kMaxRanges];
  int count_ = 0;
};

class StackWalker {
 public:
  // DWARF register columns kept: x86-64's 17 general ones with the return
  // address, or AArch64's x0..x30 and sp.
  static constexpr int kColumns = 33;

  enum class How : uint8_t { kContext, kCfi, kFramePointer, kScanned };

  struct Frame {
    uintptr_t pc = 0;
    How how = How::kContext;
  };

  struct Registers {
    uintptr_t value[kColumns] = {};
    bool known[kColumns] = {};
    uintptr_t pc = 0;
  };

  // The registers of a ucontext_t (what a SA_SIGINFO handler gets).
  static bool FromContext(const void* ucontext, Registers& out);

  explicit StackWalker(const MappedMemory& memory) : memory_(memory) {}

  // Fills `frames` (room for `max`) from `start`; `count` says how many
  // after each frame, so that a walk cut short keeps what it found.
  void Walk(const Registers& start, Frame* frames, int max, int& count) const;

  // A word for `how` in a report's frame line: "" for the first frame and
  // those of the call frame information.
  static const char* Mark(How how);

 private:
  bool CfiStep(const Registers& at, bool exact_pc, Registers& next, bool& signal_frame,
               bool& outermost) const;
  bool FramePointerStep(const Registers& at, Registers& next) const;
  bool ScanStep(const Registers& at, Registers& next) const;
  // Whether `pc` is where a signal handler returns to (a signal frame).
  bool IsSignalReturn(uintptr_t pc) const;

  const MappedMemory& memory_;
};

}  // namespace crash
