// The "struct" native library: packs Lua values into binary strings and
// back, with the format letters game scripts have long used for replays.
//
//   struct.pack(fmt, ...)        -> string
//   struct.unpack(fmt, s [, i])  -> the values, then the position after them
//   struct.size(fmt)             -> the byte count of a fixed-size format
//
// Format: "<" little endian, ">" big endian, "=" native (the initial order);
// "!n" largest alignment n (a power of two; "!" alone is 8; initially 1,
// that is no alignment); "x" one zero byte; "b"/"B" signed/unsigned 1 byte,
// "h"/"H" 2, "l"/"L" 8, "T" 8 (size_t), "i[n]"/"I[n]" n bytes, 1 to 8
// (default 4); "f" float, "d" double; "c[n]" n bytes of a string (default
// 1; "c0" packs the whole string and unpacks as many bytes as the value
// just before it says, which it consumes); "s" a zero-terminated string.
// Spaces are ignored. A value of n bytes is aligned to min(n, alignment);
// "c", "s" and "x" are never aligned.
//
// Values behave as the classic library of that name has them, which
// scripts rely on: an integer letter packs the integer part of the number
// (toward zero) cut to its size, modulo 2^(8n), so struct.pack(">i",
// 0xFFFFFFFF) gives ff ff ff ff and struct.pack("b", 200) gives c8; "f"
// packs a number beyond the float range as an infinity; "s" packs the
// whole string and a zero after it. Unpacking an 8-byte integer beyond
// 2^53 gives the nearest Lua number.
//
// Raised as Lua errors, as the classic library refuses them or where it
// would read past its input: a non-finite number for an integer letter,
// a size over 8 or of 0, an unpack past the end of the string or from a
// start outside it, "s" without its terminating zero, "c[n]" with a string
// shorter than n, a bad letter.
#pragma once

#include "lua/lua_api.h"

namespace lua {

// The opener for package.preload["struct"]; returns the module table.
int OpenStructLibrary(lua_State* L);

}  // namespace lua
