// "pb.slice" and "pb.buffer": the protobuf wire format by hand, for scripts
// that read or build messages piece by piece (streams, envelopes).
//
//   local slice = require "pb.slice"
//   local s = slice.new(bytes [, i [, j]])   a view of bytes i..j
//   s:unpack(fmt, ...)   -> the values fmt reads at the cursor
//   s:enter()            reads a length-delimited value and makes it the view
//   s:enter(i [, j])     makes bytes i..j of the view the view
//   s:leave([n])         -> s, the level: back n views (default 1); the
//                        cursor of the outer view is where it was, after the
//                        value entered with s:enter()
//   s:level()            -> the level (1 for the first view)
//   s:level(n)           -> cursor, first and last byte of view n, as
//                        positions in the data (n < 0 counts from the
//                        last view; nothing for a level there is not)
//   #s                   -> bytes left in the view after the cursor
//   s:result([i [, j]])  -> the bytes left in the view (bytes i..j of them,
//                        as string.sub counts)
//   s:reset([data [, i [, j]]]) -> s, s:delete(), tostring(s)
//
//   local buffer = require "pb.buffer"
//   local b = buffer.new(...)   a buffer holding the data given, joined
//   b:pack(fmt, ...)     -> b, the values appended (all or none of them)
//   b:result([i [, j]]), b:tohex([i [, j]])   the bytes (i..j as
//                        string.sub counts), raw or as pb.tohex shows them
//   #b, b:reset(...) -> b, b:delete(), tostring(b)
//
// Data is a string, a slice (what is left of its view) or a buffer. The
// methods are the module's functions too (slice.unpack(s, "v")).
//
// Format letters, one value each: v varint (unsigned 64); d, x fixed32
// (unsigned); y sfixed32; q, X fixed64 (unsigned); Y sfixed64; i int32
// varint; u uint32 varint; j sint32 (zigzag); I int64 varint; U uint64
// varint; J sint64 (zigzag); b bool varint; f float; F double; s
// length-delimited string; c a count of raw bytes (unpack: the count
// follows as an argument; pack: the string as it is). Spaces are skipped.
// Unpack only: "@" gives the cursor (from 1 in the view), "*" moves it to
// the argument, "+" moves it by the argument. Pack only: "(" ... ")" packs
// what is inside as one length-delimited value (nested as deep as wanted),
// "#" takes a position and puts before it the varint length of the bytes
// from there to the end. Positions are byte numbers from 1 (negative: from
// the end), as string.sub has them.
//
// 64-bit values unpack as "pb" decodes them (pb.option "int64_as_..."; by
// default numbers up to 2^53 and strings of decimal digits beyond, so
// nothing is lost). Packing a 32-bit letter takes a whole number from
// -2^31 to 2^32 - 1 (its low 32 bits), a 64-bit one a whole number, a
// string of decimal digits, "#" and decimal digits, or "#0x" and hex
// digits. Reading past the view, a malformed varint, a bad letter or value
// and unbalanced parentheses raise Lua errors ("pb.slice: ...",
// "pb.buffer: ..."); a refused unpack leaves the cursor, and a refused pack
// the buffer, as it was. A call holds the data it reads, so a finalizer
// that resets the slice or buffer meanwhile does no harm.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lua/lua_api.h"

namespace lua {

// The openers for package.preload["pb.slice"] and ["pb.buffer"].
int OpenPbSlice(lua_State* L);
int OpenPbBuffer(lua_State* L);

// The bytes of the string, slice or buffer at `index` (valid while it is
// on the stack and unchanged); nothing for any other value.
std::optional<std::string_view> WireBytes(lua_State* L, int index);
// The bytes as lower-case hex pairs with a space between ("08 01").
std::string WireHex(std::string_view bytes);
// Appends to the buffer at `index`; false when it is no buffer.
bool AppendToBuffer(lua_State* L, int index, std::string_view bytes);

}  // namespace lua
