#include "crash/crash_reporter.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/errors.h"
#include "crash/stack_walker.h"

namespace crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr int kMaxSections = 4;
constexpr size_t kPathBytes = 4096;
constexpr size_t kMapsBytes = 2 << 20;

// One log line of the ring. `seq` is the line's number + 1 once it is
// complete and 0 while it is written, so the handler skips a line it would
// read half-changed.
struct Slot {
  std::atomic<uint64_t> seq{0};
  size_t length = 0;
  char text[CrashReporter::kLineBytes];
};

// A text the main program changes while the handler may read it: two
// buffers, the one in use named by `current`.
struct Context {
  std::atomic<int> current{0};
  char text[2][CrashReporter::kContextBytes] = {};

  // Fills the idle buffer and terminates it before switching `current`, so a handler that
  // interrupts the copy still reads the previous text whole. Values longer than kContextBytes - 1
  // are cut.
  void Set(std::string_view value) {
    const int next = 1 - current.load(std::memory_order_relaxed);
    const size_t n = std::min(value.size(), CrashReporter::kContextBytes - 1);
    std::memcpy(text[next], value.data(), n);
    text[next][n] = '\0';
    current.store(next, std::memory_order_release);
  }
  const char* Get() const { return text[current.load(std::memory_order_acquire)]; }
};

struct State {
  bool installed = false;
  char dir[kPathBytes] = {};  // "<data>/crash/"
  char executable[kPathBytes] = {};
  char build_id[2 * 64 + 1] = {};
  Context release, modules, device;
  std::atomic<int> counted_level{static_cast<int>(engine::LogLevel::Error)};
  std::atomic<uint64_t> counted{0};
  Slot ring[CrashReporter::kLogLines];
  std::atomic<uint64_t> written{0};
  // Set by the terminate handler just before it aborts.
  char exception[CrashReporter::kContextBytes] = {};
  std::atomic<bool> has_exception{false};
  std::atomic<pid_t> crashing_thread{0};
  pid_t main_thread = 0;  // the installing thread, the one with the alternate stack
  struct Section {
    std::atomic<const char*> title{nullptr};
    std::atomic<CrashReporter::Section> write{nullptr};
  } sections[kMaxSections];
  alignas(16) char alt_stack[256 * 1024];
  // The fault guard: where a fault inside a guarded part of the report
  // returns to.
  sigjmp_buf guard;
  volatile sig_atomic_t guarded = 0;
  char maps[kMapsBytes];
  size_t maps_length = 0;
  MappedMemory memory;
  StackWalker::Frame frames[kMaxFrames];
  int frame_count = 0;
  char out[8192];
};

State& S() {
  // The first call allocates. Install makes a call before arming the signals, so the handler finds
  // the object already built.
  static State* state = new State();  // never destroyed: a crash may come at exit
  return *state;
}

// --- Text without allocation ------------------------------------------------

// Buffered writes to one file descriptor.
class Out final : public CrashReporter::Writer {
 public:
  // Borrows both the descriptor and the buffer: the destructor flushes but does not close, so an
  // Out must go out of scope before its descriptor is closed.
  Out(int fd, char* buffer, size_t size) : fd_(fd), buffer_(buffer), size_(size) {}
  ~Out() { Flush(); }

  using Writer::Put;
  void Put(const char* text, size_t n) override {
    while (n > 0) {
      if (used_ == size_) Flush();
      const size_t take = std::min(n, size_ - used_);
      std::memcpy(buffer_ + used_, text, take);
      used_ += take;
      text += take;
      n -= take;
    }
  }
  void Flush() {
    size_t at = 0;
    while (at < used_) {
      const ssize_t n = ::write(fd_, buffer_ + at, used_ - at);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      at += static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
};

// Copies `text` to `dest` (capacity `size`) behind what it holds already.
void Append(char* dest, size_t size, const char* text) {
  // `dest` must already be terminated. Text that does not fit is cut: with size 8 and 5 characters
  // held, 8 - 1 - 5 leaves room for 2.
  const size_t have = std::strlen(dest);
  const size_t n = std::min(std::strlen(text), size - 1 - have);
  std::memcpy(dest + have, text, n);
  dest[have + n] = '\0';
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to a first of March, so that a leap day comes last in its year. Traced for days =
  // 0: 719468 gives era 4 and doe 135080, then yoe 369 and doy 306, so mp is 10 and d is 1. That
  // makes m 1, and the year 1969 is raised to 1970.
  days += 719468;
  // Division truncates towards zero, so negative days are shifted first to make it round down.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
}

struct Clock {
  int64_t year;
  unsigned month, day, hour, minute, second, millis;
};

// Splits UTC time by plain arithmetic because the handler calls this as well, and the C library's
// calendar functions are not async-signal-safe.
Clock Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Clock c{};
  const int64_t days = ts.tv_sec / 86400;
  const int64_t rest = ts.tv_sec % 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  c.millis = static_cast<unsigned>(ts.tv_nsec / 1000000);
  return c;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

const char* LevelLabel(engine::LogType type) {
  switch (type) {
    case engine::LogType::Error:
      return "ERROR";
    case engine::LogType::Assert:
      return "ASSERT";
    case engine::LogType::Warning:
      return "WARN";
    case engine::LogType::Log:
      return "INFO";
    case engine::LogType::Exception:
      return "EXCEPTION";
  }
  return "?";
}

// Assert and Exception rank as Error, through the default case.
engine::LogLevel LevelOf(engine::LogType type) {
  switch (type) {
    case engine::LogType::Log:
      return engine::LogLevel::Info;
    case engine::LogType::Warning:
      return engine::LogLevel::Warning;
    default:
      return engine::LogLevel::Error;
  }
}

// --- The ring, fed under the log's lock -------------------------------------

void OnLogLine(engine::LogType type, std::string_view text) {
  State& s = S();
  // Relaxed is enough here: the log's lock admits one writer at a time, so no other thread moves
  // the counter.
  const uint64_t n = s.written.load(std::memory_order_relaxed);
  Slot& slot = s.ring[n % CrashReporter::kLogLines];
  // A read-modify-write, so that the text written below cannot be seen
  // before the slot is marked as being written.
  slot.seq.exchange(0, std::memory_order_acq_rel);
  char line[CrashReporter::kLineBytes];
  size_t used = 0;
  auto put = [&](std::string_view part) {
    for (char c : part) {
      // A line longer than the slot is cut, and line breaks become spaces, so one ring entry stays
      // one line of the report.
      if (used == sizeof line) return;
      line[used++] = (c == '\n' || c == '\r') ? ' ' : c;
    }
  };
  const Clock now = Now();
  // Thirteen characters such as "09:05:07.042 ", in UTC and without a terminator, hence the
  // explicit length below.
  char stamp[16];
  stamp[0] = static_cast<char>('0' + now.hour / 10);
  stamp[1] = static_cast<char>('0' + now.hour % 10);
  stamp[2] = ':';
  stamp[3] = static_cast<char>('0' + now.minute / 10);
  stamp[4] = static_cast<char>('0' + now.minute % 10);
  stamp[5] = ':';
  stamp[6] = static_cast<char>('0' + now.second / 10);
  stamp[7] = static_cast<char>('0' + now.second % 10);
  stamp[8] = '.';
  stamp[9] = static_cast<char>('0' + now.millis / 100);
  stamp[10] = static_cast<char>('0' + now.millis / 10 % 10);
  stamp[11] = static_cast<char>('0' + now.millis % 10);
  stamp[12] = ' ';
  put(std::string_view(stamp, 13));
  put(LevelLabel(type));
  put(" ");
  put(text);
  std::memcpy(slot.text, line, used);
  slot.length = used;
  slot.seq.store(n + 1, std::memory_order_release);
  s.written.store(n + 1, std::memory_order_release);
  // Relies on the numeric order of LogLevel, with more severe levels being larger.
  if (static_cast<int>(LevelOf(type)) >= s.counted_level.load(std::memory_order_relaxed)) {
    s.counted.fetch_add(1, std::memory_order_relaxed);
  }
}

// Calls `emit(text, length)` for each complete line of the ring, oldest
// first; returns how many lines were ever logged.
template <typename Emit>
uint64_t ForEachLine(Emit emit) {
  State& s = S();
  const uint64_t total = s.written.load(std::memory_order_acquire);
  const uint64_t first = total > CrashReporter::kLogLines ? total - CrashReporter::kLogLines : 0;
  char copy[CrashReporter::kLineBytes];
  for (uint64_t n = first; n < total; ++n) {
    Slot& slot = s.ring[n % CrashReporter::kLogLines];
    // A mismatch means the slot is being written or already holds a later line; either way line n
    // is skipped.
    if (slot.seq.load(std::memory_order_acquire) != n + 1) continue;
    // Clamped because the length is read before the slot is known to be unchanged.
    const size_t length = std::min(slot.length, sizeof copy);
    std::memcpy(copy, slot.text, length);
    // The same value back, as a read-modify-write: the copy above cannot
    // drift past this second look at the slot's number.
    if (slot.seq.fetch_add(0, std::memory_order_acq_rel) != n + 1) continue;
    emit(copy, length);
  }
  return total;
}

// --- Guarded parts of the report -----------------------------------------------

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Runs `body` so that a fault inside it (a wild read, an abort in a
// library) ends only `body`: the fault's handler jumps back here. False
// when it did.
template <typename Body>
bool Guarded(Body body) {
  State& s = S();
  sigset_t faults;
  sigemptyset(&faults);
  for (int sig : kFaults) sigaddset(&faults, sig);
  // The mask saved here, with the fatal signals blocked as the handler
  // runs, comes back with the jump.
  if (sigsetjmp(s.guard, 1) != 0) {
    s.guarded = 0;
    return false;
  }
  ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
  s.guarded = 1;
  body();
  s.guarded = 0;
  ::pthread_sigmask(SIG_BLOCK, &faults, nullptr);
  return true;
}

// The process's map, read once for the walk and for the report.
void ReadMaps() {
  State& s = S();
  s.maps_length = 0;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (s.maps_length < sizeof s.maps) {
    const ssize_t n = ::read(fd, s.maps + s.maps_length, sizeof s.maps - s.maps_length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.maps_length += static_cast<size_t>(n);
  }
  ::close(fd);
  // A line cut by a full buffer is left out.
  if (s.maps_length == sizeof s.maps) {
    while (s.maps_length > 0 && s.maps[s.maps_length - 1] != '\n') --s.maps_length;
  }
  Guarded([&s] { s.memory.Parse(s.maps, s.maps_length); });
}

// The crashing thread's frames from the interrupted instruction outwards.
void WriteBacktrace(Out& out, void* context) {
  State& s = S();
  s.frame_count = 0;
  StackWalker::Registers start;
  bool complete = true;
  if (StackWalker::FromContext(context, start)) {
    const StackWalker walker(s.memory);
    complete = Guarded([&] { walker.Walk(start, s.frames, kMaxFrames, s.frame_count); });
  }
  for (int i = 0; i < s.frame_count; ++i) {
    out.Put("#");
    out.Dec(static_cast<uint64_t>(i));
    out.Put(" ");
    out.Hex(s.frames[i].pc, 16);
    const char* mark = StackWalker::Mark(s.frames[i].how);
    if (mark[0] != '\0') {
      out.Put(" ");
      out.Put(mark);
    }
    out.Put("\n");
  }
  if (!complete) out.Put("(the walk ended at a fault)\n");
}

// Reads until end of file instead of asking for a size, which files under /proc do not report
// usefully. A file that cannot be opened adds nothing.
void CopyFile(Out& out, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.Put(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
}

void WriteReport(int sig, const siginfo_t* info, void* context) {
  State& s = S();
  const Clock now = Now();
  const pid_t pid = ::getpid();
  char name[kPathBytes];
  name[0] = '\0';
  Append(name, sizeof name, s.dir);
  {
    char stamp[64];
    char* p = stamp;
    auto two = [&p](unsigned v) {
      *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
    };
    two(static_cast<unsigned>(now.year / 100));
    two(static_cast<unsigned>(now.year % 100));
    two(now.month);
    two(now.day);
    *p++ = '-';
    two(now.hour);
    two(now.minute);
    two(now.second);
    // Milliseconds too, so that names sort as the crashes came even when
    // two fall in one second (process ids wrap around).
    *p++ = '-';
    *p++ = static_cast<char>('0' + now.millis / 100);
    two(now.millis % 100);
    *p++ = '-';
    char digits[24];
    int n = 0;
    for (uint64_t v = static_cast<uint64_t>(pid); v != 0 || n == 0; v /= 10) {
      digits[n++] = static_cast<char>('0' + v % 10);
    }
    while (n > 0) *p++ = digits[--n];
    *p = '\0';
    Append(name, sizeof name, stamp);
  }
  Append(name, sizeof name, ".txt");
  char part[kPathBytes];
  part[0] = '\0';
  Append(part, sizeof part, name);
  Append(part, sizeof part, ".part");

  const int fd = ::open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  {
    Out out(fd, s.out, sizeof s.out);
    out.Put("roomshell crash report\ntime: ");
    out.Dec(static_cast<uint64_t>(now.year), 4);
    out.Put("-");
    out.Dec(now.month, 2);
    out.Put("-");
    out.Dec(now.day, 2);
    out.Put(" ");
    out.Dec(now.hour, 2);
    out.Put(":");
    out.Dec(now.minute, 2);
    out.Put(":");
    out.Dec(now.second, 2);
    out.Put(" UTC\npid: ");
    out.Dec(static_cast<uint64_t>(pid));
    out.Put("\nsignal: ");
    out.Put(SignalName(sig));
    out.Put(" (");
    out.Dec(static_cast<uint64_t>(sig));
    out.Put(")");
    if (info != nullptr && info->si_code <= 0) {
      out.Put(", sent by process ");
      out.Dec(static_cast<uint64_t>(info->si_pid));
    } else if (info != nullptr && sig != SIGABRT) {
      out.Put(", fault at address ");
      out.Hex(reinterpret_cast<uintptr_t>(info->si_addr));
      out.Put(" (code ");
      out.Dec(static_cast<uint64_t>(info->si_code));
      out.Put(")");
    }
    out.Put("\n");
    if (s.has_exception.load(std::memory_order_acquire)) {
      out.Put("exception: ");
      out.Put(s.exception);
      out.Put("\n");
    }
    out.Put("executable: ");
    out.Put(s.executable);
    out.Put("\nbuild-id: ");
    out.Put(s.build_id[0] != '\0' ? s.build_id : "none");
    out.Put("\nrelease: ");
    const char* release = s.release.Get();
    out.Put(release[0] != '\0' ? release : "none");
    out.Put("\nmodules: ");
    const char* modules = s.modules.Get();
    out.Put(modules[0] != '\0' ? modules : "none");
    out.Put("\ndevice: ");
    const char* device = s.device.Get();
    out.Put(device[0] != '\0' ? device : "none");
    out.Put("\nerror lines logged: ");
    out.Dec(s.counted.load(std::memory_order_relaxed));
    out.Put("\n");
    // What is known without walking anything is on disk before any walk.
    out.Flush();
    ReadMaps();
    for (State::Section& section : s.sections) {
      const CrashReporter::Section write = section.write.load(std::memory_order_acquire);
      const char* title = section.title.load(std::memory_order_acquire);
      if (write == nullptr || title == nullptr) continue;
      out.Put(title);
      out.Put(":\n");
      if (!Guarded([&] { write(out); })) out.Put("(cut short by a fault)\n");
      out.Flush();
    }
    out.Put("backtrace (thread ");
    out.Dec(static_cast<uint64_t>(::syscall(SYS_gettid)));
    out.Put("):\n");
    WriteBacktrace(out, context);
    out.Flush();
    out.Put("memory map:\n");
    if (s.maps_length > 0 && s.maps_length + 4096 < sizeof s.maps) {
      out.Put(s.maps, s.maps_length);
    } else {
      CopyFile(out, "/proc/self/maps");
    }
    out.Put("end of memory map\n");
    // The lines are listed after their count, which is known only at the
    // end: count first without writing, then write.
    uint64_t kept = 0;
    const uint64_t total = ForEachLine([&kept](const char*, size_t) { ++kept; });
    out.Put("last log lines (");
    out.Dec(kept);
    out.Put(" of ");
    out.Dec(total);
    out.Put("):\n");
    ForEachLine([&out](const char* text, size_t length) {
      out.Put(text, length);
      out.Put("\n");
    });
    out.Put("end of report\n");
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(part, name);
}

// Restoring the default action first lets the raised signal end the process with its true signal
// status instead of entering the handler again. The signal is blocked while the handler runs, so
// this function does return.
void Die(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered as soon as the handler returns
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  State& s = S();
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  // A signal sent to the process (kill, sigqueue) that the kernel gave to
  // another thread is the main thread's to report: handed on with what it
  // says about its sender.
  if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE) &&
      s.main_thread != 0 && self != s.main_thread &&
      s.crashing_thread.load(std::memory_order_acquire) == 0) {
    siginfo_t forwarded = *info;
    forwarded.si_code = SI_QUEUE;  // what one thread may send another with a sender's pid
    if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), s.main_thread, sig, &forwarded) == 0) {
      // Should the main thread not take it (stuck where no signal reaches
      // it), this thread reports after all.
      for (int i = 0; i < 200 && s.crashing_thread.load(std::memory_order_acquire) == 0; ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
      if (s.crashing_thread.load(std::memory_order_acquire) != 0) {
        errno = saved_errno;
        return;  // the main thread reports and ends the process
      }
    }
  }
  pid_t expected = 0;
  if (!s.crashing_thread.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      // A fault while the report is written: a guarded part ends there.
      if (s.guarded != 0) siglongjmp(s.guard, 1);
    } else {
      // Another thread is writing its report; the process ends with it.
      for (int i = 0; i < 1000; ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
    }
    Die(sig);
    errno = saved_errno;
    return;
  }
  WriteReport(sig, info, context);
  Die(sig);
  errno = saved_errno;
}

// An uncaught exception: what it was, for the report the abort then writes.
[[noreturn]] void OnTerminate() {
  State& s = S();
  std::string text = "std::terminate without an active exception";
  // Null when std::terminate was reached without an exception, for example by destroying a
  // joinable thread.
  if (std::exception_ptr current = std::current_exception()) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    int status = 0;
    char* plain =
        type != nullptr ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
    text = plain != nullptr ? plain
                            : (type != nullptr ? type->name() : "an exception of unknown type");
    std::free(plain);
    try {
      // Rethrowing is the way to reach what(): the text becomes, say, "std::runtime_error: disk
      // full". Other types keep just the type name.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text += std::string(": ") + e.what();
    } catch (...) {
    }
  }
  // Keeps the text on one report line, so that a message with line breaks cannot pass for one of
  // the labels the symbolizer looks for.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const size_t n = std::min(text.size(), sizeof s.exception - 1);
  std::memcpy(s.exception, text.data(), n);
  s.exception[n] = '\0';
  // Set after the text is complete, since the handler reads the text only when it sees this flag.
  s.has_exception.store(true, std::memory_order_release);
  std::abort();
}

// Walks the ELF notes of the program's loaded segments. It returns 1 whether or not it finds an
// id, which stops dl_iterate_phdr after the first object; without one the text stays empty and the
// report says "none".
int FindBuildId(dl_phdr_info* info, size_t, void* arg) {
  auto* out = static_cast<char*>(arg);
  // The first object listed is the program itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const unsigned char* name = at + sizeof note;
      // Names and descriptors are padded to 4 bytes, so a size of 5 takes up (5 + 3) & ~3 = 8.
      const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        // A 20-byte id becomes 40 digits; anything beyond 64 bytes is cut to fit State::build_id.
        const size_t bytes = std::min<size_t>(note.n_descsz, 64);
        for (size_t b = 0; b < bytes; ++b) {
          out[2 * b] = kHex[desc[b] >> 4];
          out[2 * b + 1] = kHex[desc[b] & 0xF];
        }
        out[2 * bytes] = '\0';
        return 1;
      }
      at = next;
    }
  }
  return 1;
}

}  // namespace

bool CrashReporter::Install(const std::filesystem::path& data_dir) {
  State& s = S();
  if (s.installed) return false;
  const std::filesystem::path dir = data_dir / "crash";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    throw common::IOException("cannot create the crash report folder " + dir.string());
  }
  const std::string text = (std::filesystem::absolute(dir) / "").string();
  if (text.size() + 64 >= kPathBytes) {
    throw common::IOException("crash report folder name too long: " + text);
  }
  Append(s.dir, sizeof s.dir, text.c_str());
  const ssize_t n = ::readlink("/proc/self/exe", s.executable, sizeof s.executable - 1);
  s.executable[n > 0 ? n : 0] = '\0';
  dl_iterate_phdr(&FindBuildId, s.build_id);

  stack_t stack{};
  stack.ss_sp = s.alt_stack;
  stack.ss_size = sizeof s.alt_stack;
  ::sigaltstack(&stack, nullptr);
  s.main_thread = static_cast<pid_t>(::syscall(SYS_gettid));
  struct sigaction action {};
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
  std::set_terminate(&OnTerminate);
  engine::Log::SetTap(&OnLogLine);
  s.installed = true;
  return true;
}

bool CrashReporter::Installed() { return S().installed; }

std::filesystem::path CrashReporter::ReportDir() {
  // An empty path means that Install has not completed.
  const State& s = S();
  return s.installed ? std::filesystem::path(s.dir) : std::filesystem::path();
}

void CrashReporter::SetDevice(std::string_view name) { S().device.Set(name); }

void CrashReporter::SetRelease(std::string_view sequence_and_channel, std::string_view modules) {
  S().release.Set(sequence_and_channel);
  S().modules.Set(modules);
}

std::string CrashReporter::Device() { return S().device.Get(); }
std::string CrashReporter::Release() { return S().release.Get(); }
std::string CrashReporter::Modules() { return S().modules.Get(); }

void CrashReporter::SetCountedLevel(engine::LogLevel level) {
  // Affects lines logged from now on; the count so far is not recalculated.
  S().counted_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void CrashReporter::Writer::Put(const char* text) { Put(text, std::strlen(text)); }

void CrashReporter::Writer::Dec(uint64_t value, int min_digits) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || n < min_digits);
  while (n > 0) Put(&digits[--n], 1);
}

void CrashReporter::Writer::Hex(uint64_t value, int min_digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0 || n < min_digits);
  Put("0x");
  while (n > 0) Put(&digits[--n], 1);
}

bool CrashReporter::AddSection(const char* title, Section write) {
  for (State::Section& section : S().sections) {
    const char* expected = nullptr;
    if (section.title.compare_exchange_strong(expected, title)) {
      section.write.store(write, std::memory_order_release);
      return true;
    }
  }
  return false;
}

// Usable while the program runs and logs: a line overwritten during the read is left out rather
// than returned garbled.
std::string CrashReporter::RecentLines() {
  std::string lines;
  ForEachLine([&lines](const char* text, size_t length) {
    lines.append(text, length);
    lines += '\n';
  });
  return lines;
}

}  // namespace crash
