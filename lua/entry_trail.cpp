/*
 * Reports what Lua was doing on the current thread, as text handed piece by piece to a callback.
 * The work is split in time: Intern and Describe prepare lasting strings beforehand, where locking
 * and allocating are fine, and Write later walks the thread's own trail using stack storage and no
 * lock of its own. Write adds the Lua call frames only when the innermost step shows that the Lua
 * state is at rest.
 */
#include "lua/entry_trail.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "common/mutex.h"

namespace lua {

// Constant initialization means the trail needs no set-up code on first use, even when that first
// use is Write.
constinit thread_local EntryTrail::Trail EntryTrail::trail_{};

namespace {

// Kept texts are never removed, so this cap bounds their memory.
constexpr size_t kMaxTexts = 4096;
constexpr int kMaxLuaFrames = 40;

struct Texts {
  common::Mutex mutex;
  // Nodes do not move: the pointers handed out stay valid.
  std::unordered_set<std::string> kept ROOMSHELL_GUARDED_BY(mutex);
};

Texts& AllTexts() {
  static Texts* texts = new Texts();  // never destroyed: a crash may come at exit
  return *texts;
}

// Passes each piece straight to the callback without a buffer or heap use. The text is not
// null-terminated for the callback; the length counts.
class Lines {
 public:
  Lines(EntryTrail::Put put, void* out) : put_(put), out_(out) {}
  void Put(const char* text) { put_(out_, text, std::strlen(text)); }
  void Dec(long value) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest long, whose positive value does
    // not fit in a long.
    unsigned long v =
        negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // Runs at least once so that 0 prints a digit. Digits come out lowest first, 120 as '0', '2',
    // '1', and the loop below sends them in reverse.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative) Put("-");
    while (n > 0) put_(out_, &digits[--n], 1);
  }

 private:
  EntryTrail::Put put_;
  void* out_;
};

// The frames of a state at rest, innermost first, as a traceback names them.
void WriteFrames(Lines& out, lua_State* L) {
  lua_Debug ar;
  for (int level = 0; level < kMaxLuaFrames; ++level) {
    // Zero means the level lies past the outermost frame, so the listing is complete.
    if (lua_getstack(L, level, &ar) == 0) return;
    // S, l and n only: these read the state and write into `ar`, nothing else.
    if (lua_getinfo(L, "Sln", &ar) == 0) return;
    const bool c = ar.what != nullptr && std::strcmp(ar.what, "C") == 0;
    out.Put("#");
    out.Dec(level);
    out.Put(" ");
    if (c) {
      out.Put("[C]");
    } else {
      out.Put(ar.short_src);
      // Lua gives -1 when no current line is known.
      if (ar.currentline > 0) {
        out.Put(":");
        out.Dec(ar.currentline);
      }
    }
    out.Put(" in ");
    if (ar.namewhat != nullptr && ar.namewhat[0] != '\0' && ar.name != nullptr) {
      out.Put("function '");
      out.Put(ar.name);
      out.Put("'");
    } else if (ar.what != nullptr && std::strcmp(ar.what, "main") == 0) {
      out.Put("main chunk");
    } else if (c) {
      out.Put("?");
    } else {
      out.Put("function <");
      out.Put(ar.short_src);
      out.Put(":");
      out.Dec(ar.linedefined);
      out.Put(">");
    }
    out.Put("\n");
  }
  out.Put("(deeper frames left out)\n");
}

}  // namespace

// The returned pointer stays valid for the life of the process, so a step can hold it without
// owning it. This locks and may allocate, so it belongs before a crash, not in Write.
const char* EntryTrail::Intern(std::string_view text) {
  Texts& texts = AllTexts();
  common::MutexLock lock(texts.mutex);
  if (auto found = texts.kept.find(std::string(text)); found != texts.kept.end()) {
    return found->c_str();
  }
  // Tested after the lookup, so texts already kept are still found once the set is full; new ones
  // share this literal.
  if (texts.kept.size() >= kMaxTexts) return "...";
  return texts.kept.emplace(text).first->c_str();
}

const char* EntryTrail::Describe(lua_State* L) {
  lua_Debug ar;
  // Expects the function on top of the stack. The ">" option pops what it describes, so a copy is
  // pushed and the caller's stack ends up unchanged.
  lua_pushvalue(L, -1);
  if (lua_getinfo(L, ">S", &ar) == 0) return nullptr;  // pops the copy
  if (ar.what != nullptr && std::strcmp(ar.what, "C") == 0) return "a C function";
  // `short_src` takes at most LUA_IDSIZE characters, and the extra 32 hold the fixed words and the
  // line number.
  char text[LUA_IDSIZE + 32];
  std::snprintf(text, sizeof text, "function <%s:%d>", ar.short_src, ar.linedefined);
  return Intern(text);
}

void EntryTrail::Write(Put put, void* out_to) {
  Lines out(put, out_to);
  const Trail& t = trail_;
  const int depth = t.depth;
  // Write may interrupt the very thread that updates the trail, so this keeps the compiler from
  // reading the steps before the depth.
  std::atomic_signal_fence(std::memory_order_acquire);
  if (depth <= 0) {
    out.Put("(no Lua running on this thread)\n");
    return;
  }
  // Depth may count past the array, in which case the outermost steps are the ones stored. At
  // kDepth + 3, three inner steps are reported as not kept and kDepth are listed.
  const int kept = depth < kDepth ? depth : kDepth;
  const Step& innermost = t.steps[kept - 1];
  if (depth > kDepth) {
    out.Put("(");
    out.Dec(depth - kDepth);
    out.Put(" inner steps not kept)\n");
  } else if (innermost.call && innermost.L != nullptr) {
    WriteFrames(out, innermost.L);
  } else {
    out.Put("(Lua code was running: the VM's frames are not read while it runs)\n");
  }
  for (int i = kept - 1; i >= 0; --i) {
    const Step& step = t.steps[i];
    const char* text = step.text;
    // An entry step without text takes the current script entry's name instead.
    if (text == nullptr) text = step.call ? "?" : ScriptEntry::Current();
    if (step.call) {
      out.Put("called the shell: ");
      out.Put(text);
    } else {
      out.Put("entry ");
      out.Put(text);
      out.Put(": ");
      out.Put(step.function != nullptr ? step.function : "?");
    }
    out.Put("\n");
  }
}

}  // namespace lua
