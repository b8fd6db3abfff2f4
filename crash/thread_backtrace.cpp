/*
 * Gets the stack of another running thread by having that thread walk it in a signal handler.
 * Capture parses the memory map, sets the phase to kAsked and queues the signal; OnCapture walks
 * into the shared buffers and sets kDone, and the polling caller copies the frames out. The phase
 * decides which side may touch those buffers.
 */
#include "crash/thread_backtrace.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/atomic_file.h"

#include "crash/stack_walker.h"

namespace crash {

namespace {

int CaptureSignal() { return SIGRTMIN + 6; }

enum Phase : int { kIdle, kAsked, kWalking, kDone };

struct Capturing {
  std::mutex mutex;  // one capture at a time
  MappedMemory memory;
  StackWalker::Frame frames[ThreadBacktrace::kMaxFrames];
  int count = 0;
  std::atomic<int> phase{kIdle};
};

Capturing& C() {
  static Capturing* capturing = new Capturing();  // the handler may run at exit
  return *capturing;
}

void OnCapture(int, siginfo_t* info, void* context) {
  if (info->si_code != SI_QUEUE) return;
  Capturing& c = C();
  int asked = kAsked;
  // A signal that finds kIdle, its caller having given up, leaves the buffers alone.
  if (!c.phase.compare_exchange_strong(asked, kWalking)) return;
  c.count = 0;
  StackWalker::Registers registers;
  if (StackWalker::FromContext(context, registers)) {
    StackWalker(c.memory).Walk(registers, c.frames, ThreadBacktrace::kMaxFrames, c.count);
  }
  // Set even when the context gave no registers: the caller cannot give up during kWalking and
  // would poll forever.
  c.phase.store(kDone);
}

std::string ReadMaps() {
  try {
    return common::ReadFile("/proc/self/maps");
  } catch (const std::exception&) {
    return {};  // no map: no memory the walk may read
  }
}

}  // namespace

std::vector<uintptr_t> ThreadBacktrace::Capture(pthread_t thread, std::chrono::milliseconds wait) {
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_sigaction = OnCapture;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(CaptureSignal(), &action, nullptr);
    return true;
  }();
  (void)installed;
  Capturing& c = C();
  std::lock_guard lock(c.mutex);
  const std::string maps = ReadMaps();
  c.memory.Parse(maps.data(), maps.size());
  // Comes after Parse, so a handler that sees kAsked finds a finished map.
  c.phase.store(kAsked);
  union sigval value = {};
  if (pthread_sigqueue(thread, CaptureSignal(), value) != 0) {
    c.phase.store(kIdle);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (c.phase.load() != kDone) {
    if (std::chrono::steady_clock::now() >= deadline) {
      int asked = kAsked;
      // Succeeds only while the handler has not started; during kWalking the wait runs past the
      // deadline, as frames are still being written.
      if (c.phase.compare_exchange_strong(asked, kIdle)) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<uintptr_t> frames;
  for (int i = 0; i < c.count; ++i) frames.push_back(c.frames[i].pc);
  c.phase.store(kIdle);
  return frames;
}

}  // namespace crash
