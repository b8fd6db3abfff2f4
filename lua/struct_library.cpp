/*
 * Packs Lua values into binary strings and reads them back, driven by a format string. Pack,
 * Unpack and Size share one loop: Next consumes control letters into the format's header and
 * returns the next data option, Padding gives the zero bytes before it, and the option is then
 * written, read or just measured. Byte order and alignment live in the header, so a control letter
 * affects the options after it until another changes it. Offsets count from the start of the whole
 * string, and the three functions must advance them alike for a format to round-trip.
 */
#include "lua/struct_library.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

// Written against the Lua C API alone, with no C++ object alive where an
// error is raised: luaL_error unwinds through these functions.

namespace lua {
namespace {

constexpr size_t kMaxIntSize = 8;
constexpr size_t kMaxAlign = 8;
constexpr size_t kMaxCount = 0x7fffffff;

struct Header {
  bool little = std::endian::native == std::endian::little;
  size_t align = 1;
};

struct Option {
  char letter;  // 0 at the end of the format
  size_t size;  // bytes it takes; 0 for "s" and "c0"
};

struct Format {
  const char* at;
  const char* end;
  Header header;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns `fallback` only when no digit follows, so an explicit 0 reaches the caller: "c" means
// one byte, but "c0" the whole string.
size_t ReadCount(lua_State* L, Format& f, size_t fallback) {
  if (f.at == f.end || !IsDigit(*f.at)) return fallback;
  size_t n = 0;
  while (f.at != f.end && IsDigit(*f.at)) {
    n = n * 10 + static_cast<size_t>(*f.at++ - '0');
    // Checked after each digit, so `n` never grows far enough to wrap and still fits the int casts
    // in the error messages.
    if (n > kMaxCount) luaL_error(L, "struct: number in format is too large");
  }
  return n;
}

size_t IntSize(lua_State* L, Format& f) {
  size_t n = ReadCount(L, f, 4);
  if (n < 1 || n > kMaxIntSize) {
    luaL_error(L, "struct: integral size %d is not from 1 to %d", static_cast<int>(n),
               static_cast<int>(kMaxIntSize));
  }
  return n;
}

// The next data option, after the control letters before it.
Option Next(lua_State* L, Format& f) {
  // `f` keeps its place and header between calls: in "<i2>i2" the first integer is little endian
  // and the second big endian.
  while (f.at != f.end) {
    const char c = *f.at++;
    switch (c) {
      case ' ':
        break;
      case '<':
        f.header.little = true;
        break;
      case '>':
        f.header.little = false;
        break;
      case '=':
        f.header.little = std::endian::native == std::endian::little;
        break;
      case '!': {
        size_t a = ReadCount(L, f, kMaxAlign);
        if (a == 0 || (a & (a - 1)) != 0)
          luaL_error(L, "struct: alignment %d is not a power of 2", static_cast<int>(a));
        f.header.align = a;
        break;
      }
      case 'b':
      case 'B':
      case 'x':
        return {c, 1};
      case 'h':
      case 'H':
        return {c, 2};
      case 'l':
      case 'L':
      case 'T':
      case 'd':
        return {c, 8};
      case 'f':
        return {c, 4};
      case 'i':
      case 'I':
        return {c, IntSize(L, f)};
      case 'c':
        return {c, ReadCount(L, f, 1)};
      case 's':
        return {c, 0};
      default:
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
          luaL_error(L, "struct: invalid format option '%c'", c);
        }
        // A zero byte inside the format also ends here, so letter 0 in a returned option can only
        // mean the end.
        luaL_error(L, "struct: invalid format option (byte %d)",
                   static_cast<int>(static_cast<unsigned char>(c)));
    }
  }
  return {0, 0};
}

// Padding before an option at offset `pos`. Sizes that are not powers of
// two (i3, i5...) align as the next power of two.
size_t Padding(size_t pos, const Header& h, const Option& o) {
  // The mask below needs `a` to be a power of two, which bit_ceil and the check on "!" ensure.
  // With alignment 8, a 4-byte option at offset 5 gets (4 - 1) & 3 = 3 bytes, and at offset 8 it
  // gets (4 - 0) & 3 = 0.
  if (o.letter == 'c' || o.letter == 's' || o.letter == 'x' || o.size <= 1) return 0;
  size_t a = std::bit_ceil(o.size);
  if (a > h.align) a = h.align;
  return (a - (pos & (a - 1))) & (a - 1);
}

// strchr also finds the terminating zero, so letter 0 would count as an integer; the loops stop on
// it before asking.
bool IsInteger(char letter) { return std::strchr("bBhHlLTiI", letter) != nullptr; }
bool IsSigned(char letter) { return std::strchr("bhli", letter) != nullptr; }

void PutBits(luaL_Buffer* b, uint64_t bits, size_t size, bool little) {
  for (size_t i = 0; i < size; ++i) {
    // Byte `i` of the output takes its bits from this shift. The value 0x0102 in two bytes gives
    // 01 02 in big endian (shifts 8, 0) and 02 01 in little endian.
    const size_t shift = 8 * (little ? i : size - 1 - i);
    luaL_addchar(b, static_cast<char>((bits >> shift) & 0xff));
  }
}

uint64_t GetBits(const char* data, size_t size, bool little) {
  uint64_t bits = 0;
  for (size_t i = 0; i < size; ++i) {
    const size_t shift = 8 * (little ? i : size - 1 - i);
    // Going through unsigned char stops a byte of 0x80 or more from sign-extending over the higher
    // bits.
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << shift;
  }
  return bits;
}

// The low 64 bits of the integer part of `n` (toward zero), as two's
// complement: what the classic library keeps of a value before it cuts
// it to the field's size.
uint64_t IntegerBits(double n) {
  const double t = std::trunc(n);
  // Converting a double outside the int64_t range is undefined, so larger values are reduced
  // modulo 2^64 first. -1 takes the short way and becomes 64 one bits, of which PutBits keeps the
  // low ones.
  if (std::fabs(t) < 0x1p63) return static_cast<uint64_t>(static_cast<int64_t>(t));
  double m = std::fmod(t, 0x1p64);  // exact
  if (m < 0) m += 0x1p64;
  return m < 0x1p64 ? static_cast<uint64_t>(m) : 0;
}

void PackInteger(lua_State* L, luaL_Buffer* b, int arg, const Option& o, bool little) {
  const double n = luaL_checknumber(L, arg);
  // Infinities and NaN have no integer part to cut, so they must be stopped before IntegerBits.
  if (!std::isfinite(n)) luaL_error(L, "struct.pack: argument #%d is not a finite number", arg);
  PutBits(b, IntegerBits(n), o.size, little);
}

void PackFloat(lua_State* L, luaL_Buffer* b, int arg, const Option& o, bool little) {
  const double n = luaL_checknumber(L, arg);
  if (o.letter == 'd') {
    PutBits(b, std::bit_cast<uint64_t>(n), 8, little);
    return;
  }
  // Past FLT_MAX and half its step a float is infinite, as the conversion
  // rounds; said here, where the language leaves it undefined.
  constexpr double kFloatOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  const float f = std::fabs(n) >= kFloatOverflow ? std::copysign(INFINITY, static_cast<float>(n))
                                                 : static_cast<float>(n);
  PutBits(b, std::bit_cast<uint32_t>(f), 4, little);
}

void PackString(lua_State* L, luaL_Buffer* b, int arg, const Option& o) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, arg, &len);
  if (o.letter == 's') {
    luaL_addlstring(b, s, len);
    luaL_addchar(b, '\0');
    return;
  }
  // "c0" takes the whole string; "c3" with "abcdef" writes "abc" and drops the rest.
  const size_t size = o.size == 0 ? len : o.size;
  if (len < size)
    luaL_error(L, "struct.pack: argument #%d is shorter than %d bytes", arg,
               static_cast<int>(size));
  luaL_addlstring(b, s, size);
}

int Pack(lua_State* L) {
  size_t fmt_len = 0;
  const char* fmt = luaL_checklstring(L, 1, &fmt_len);
  Format f{fmt, fmt + fmt_len, {}};
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  // The buffer keeps pieces on the stack: arguments are read by index.
  int arg = 2;
  // The offset in the result, kept by hand because Padding needs it while the buffer is still
  // being filled. Every byte added must be counted here, or later options are misaligned.
  size_t total = 0;
  for (Option o = Next(L, f); o.letter != 0; o = Next(L, f)) {
    for (size_t pad = Padding(total, f.header, o); pad > 0; --pad, ++total) luaL_addchar(&b, '\0');
    if (o.letter == 'x') {
      luaL_addchar(&b, '\0');
      ++total;
      continue;
    }
    if (IsInteger(o.letter)) {
      PackInteger(L, &b, arg, o, f.header.little);
    } else if (o.letter == 'f' || o.letter == 'd') {
      PackFloat(L, &b, arg, o, f.header.little);
    } else {
      size_t len = 0;
      // PackString does not report how much it wrote, so the length is fetched here to advance
      // `total`, including the zero after "s".
      luaL_checklstring(L, arg, &len);
      PackString(L, &b, arg, o);
      total += o.letter == 's' ? len + 1 : (o.size == 0 ? len : o.size);
      ++arg;
      continue;
    }
    total += o.size;
    ++arg;
  }
  luaL_pushresult(&b);
  return 1;
}

int Unpack(lua_State* L) {
  size_t fmt_len = 0;
  const char* fmt = luaL_checklstring(L, 1, &fmt_len);
  size_t len = 0;
  const char* data = luaL_checklstring(L, 2, &len);
  const double start = luaL_optnumber(L, 3, 1);
  // A start of len + 1 is allowed and leaves no data, which suits an empty format. NaN fails the
  // first comparison, so the cast below sees only whole numbers in range.
  if (start != std::floor(start) || start < 1 || start > static_cast<double>(len) + 1) {
    luaL_error(L, "struct.unpack: initial position out of the string");
  }
  size_t pos = static_cast<size_t>(start) - 1;
  Format f{fmt, fmt + fmt_len, {}};
  int results = 0;
  for (Option o = Next(L, f); o.letter != 0; o = Next(L, f)) {
    // Alignment counts from the start of the string, not from the start position: "!4i" read from
    // position 3 skips two bytes and reads at offset 4. `pos` never passes `len`, so `len - pos`
    // cannot wrap.
    const size_t pad = Padding(pos, f.header, o);
    if (pad > len - pos) luaL_error(L, "struct.unpack: data string too short");
    pos += pad;
    // Two slots: one for this option's value and one for the final position.
    luaL_checkstack(L, 2, "struct.unpack: too many results");
    if (o.letter == 'c' && o.size == 0) {
      // The count must be a value this call has pushed; without the `results` test the arguments
      // lying below could be taken for it. With "Bc0" and the bytes 03 "abcd", B pushes 3, c0
      // replaces it with "abc", and the position returned is 5.
      if (results == 0 || lua_type(L, -1) != LUA_TNUMBER)
        luaL_error(L, "struct.unpack: 'c0' needs a previous size");
      const double n = lua_tonumber(L, -1);
      lua_pop(L, 1);
      --results;
      if (n != std::floor(n) || n < 0 || n > static_cast<double>(len - pos)) {
        luaL_error(L, "struct.unpack: data string too short");
      }
      o.size = static_cast<size_t>(n);
    }
    if (o.letter == 's') {
      // The search is bounded by the data left, so an unterminated string raises an error instead
      // of reading past the end.
      const void* zero = std::memchr(data + pos, 0, len - pos);
      if (zero == nullptr) luaL_error(L, "struct.unpack: unfinished string in data");
      const size_t n = static_cast<size_t>(static_cast<const char*>(zero) - (data + pos));
      lua_pushlstring(L, data + pos, n);
      pos += n + 1;
      ++results;
      continue;
    }
    if (o.size > len - pos) luaL_error(L, "struct.unpack: data string too short");
    if (o.letter == 'x') {
      pos += 1;
      continue;
    }
    if (IsInteger(o.letter)) {
      uint64_t bits = GetBits(data + pos, o.size, f.header.little);
      double value;
      // As a Lua number: exact up to 2^53, the nearest double beyond.
      if (IsSigned(o.letter)) {
        // Moves the field's sign bit to bit 63, so the signed shift back copies it down. The byte
        // c8 is shifted by 56 and comes back as -56.
        const unsigned shift = static_cast<unsigned>(64 - 8 * o.size);
        value = static_cast<double>(static_cast<int64_t>(bits << shift) >> shift);
      } else {
        value = static_cast<double>(bits);
      }
      lua_pushnumber(L, value);
    } else if (o.letter == 'f') {
      lua_pushnumber(
          L, std::bit_cast<float>(static_cast<uint32_t>(GetBits(data + pos, 4, f.header.little))));
    } else if (o.letter == 'd') {
      lua_pushnumber(L, std::bit_cast<double>(GetBits(data + pos, 8, f.header.little)));
    } else {
      lua_pushlstring(L, data + pos, o.size);
    }
    pos += o.size;
    ++results;
  }
  // One-based, so it can be passed as the start of the next unpack; after the last byte it is len
  // + 1, which the start check accepts.
  lua_pushnumber(L, static_cast<double>(pos + 1));
  return results + 1;
}

int Size(lua_State* L) {
  size_t fmt_len = 0;
  const char* fmt = luaL_checklstring(L, 1, &fmt_len);
  Format f{fmt, fmt + fmt_len, {}};
  size_t pos = 0;
  for (Option o = Next(L, f); o.letter != 0; o = Next(L, f)) {
    if (o.letter == 's') luaL_error(L, "struct.size: option 's' has no fixed size");
    if (o.letter == 'c' && o.size == 0) luaL_error(L, "struct.size: option 'c0' has no fixed size");
    // "!bi" gives 1, then 3 bytes of padding and 4 of integer, 8 in all. Testing after each option
    // keeps the sum from wrapping, as no single option exceeds kMaxCount.
    pos += Padding(pos, f.header, o) + o.size;
    if (pos > kMaxCount) luaL_error(L, "struct.size: format is too large");
  }
  lua_pushnumber(L, static_cast<double>(pos));
  return 1;
}

}  // namespace

int OpenStructLibrary(lua_State* L) {
  static const luaL_Reg kFunctions[] = {
      {"pack", Pack}, {"unpack", Unpack}, {"size", Size}, {nullptr, nullptr}};
  lua_newtable(L);
  for (const luaL_Reg* f = kFunctions; f->name != nullptr; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, -2, f->name);
  }
  return 1;
}

}  // namespace lua
