// EntryTrail: what the bridge is doing in Lua on this thread, kept so that
// a crash report can say which Lua code was running when the process died.
//
// The bridge pushes a step on every entry from the shell into Lua (the
// protected call every entry goes through: "Main", "Update", UI handlers,
// listeners, callbacks, the start script) and on every call from Lua into
// the shell's bound functions, and pops it when that returns. A step is a
// few words in a fixed-size array of the thread's own: no allocation, no
// lock, no atomic read-modify-write.
//
// Write, called by the crash reporter's signal handler on the crashing
// thread, lists the trail without allocating. When the innermost step is a
// call from Lua into the shell, the Lua state is at rest (the VM keeps its
// frames in the state while it calls C), so Write walks its frames with the
// debug API ("lua/Main.lua:12 in function 'Fire'"). When the innermost step
// is an entry, the VM or its compiled code was running: their frames are
// not in the state in a form that can be read safely then, and only the
// entries are listed:
//
//   #0 lua/Main.lua:12 in function 'Fire'          (only at rest)
//   #1 [C] in function 'Send'
//   called the shell: Send
//   entry UI handler: function <lua/Main.lua:18>
//   entry Main: function <lua/Main.lua:5>
//
// Texts named by steps are literals, the members' names of the bound
// classes, or texts interned for good by Intern.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "lua/lua_api.h"
#include "lua/script_error_sink.h"

namespace lua {

class EntryTrail {
 public:
  static constexpr int kDepth = 32;  // steps kept; deeper ones are counted

  // An entry from the shell into Lua for its scope. `entry` names it (null:
  // the name of the innermost ScriptEntry open when the report is written,
  // looked up then so that an entry costs no call); `function` describes
  // what is called.
  class Entry {
   public:
    Entry(lua_State* L, const char* entry, const char* function) {
      Push(L, false, entry, function);
    }
    ~Entry() { Pop(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
  };

  // A call from Lua into the shell's `name` for its scope.
  class Call {
   public:
    Call(lua_State* L, const char* name) { Push(L, true, name, nullptr); }
    ~Call() { Pop(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
  };

  // `text` kept for the rest of the process, the same pointer for the
  // same text (a few thousand texts at most; later ones read "...").
  static const char* Intern(std::string_view text);
  // "function <source:line>" of the function on top of `L`'s stack (left
  // there), interned.
  static const char* Describe(lua_State* L);

  // Writes this thread's trail, innermost first, through `put`; safe in a
  // signal handler.
  using Put = void (*)(void* out, const char* text, size_t n);
  static void Write(Put put, void* out);

 private:
  struct Step {
    lua_State* L;
    const char* text;      // the entry's or the called member's name
    const char* function;  // an entry's function, or null
    bool call;
  };
  struct Trail {
    Step steps[kDepth];
    // Written after the step it counts, read by a handler on the same
    // thread: ordered by signal fences.
    int depth;
  };

  static void Push(lua_State* L, bool call, const char* text, const char* function) {
    Trail& t = trail_;
    if (t.depth < kDepth) t.steps[t.depth] = Step{L, text, function, call};
    std::atomic_signal_fence(std::memory_order_release);
    ++t.depth;
  }
  static void Pop() {
    --trail_.depth;
    std::atomic_signal_fence(std::memory_order_release);
  }

  static constinit thread_local Trail trail_;
};

}  // namespace lua
