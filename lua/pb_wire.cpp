/*
 * Gives Lua scripts direct access to protobuf wire data through two userdata types. A slice reads:
 * it shares an immutable string and keeps a stack of views, each with its own cursor, so that
 * nested messages can be entered and left. A buffer writes: it owns a growing string. Format
 * letters drive both, with Unpack reading through Reader and PackInto taking arguments through
 * Writer; each works on a copy that is stored back after the last letter succeeds. Methods run
 * inside Guarded, which turns exceptions into Lua errors, and the functions at the end connect
 * slices and buffers to the message library.
 */
#include "lua/pb_wire.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lua/pb_codec.h"
#include "lua/pb_library.h"

namespace lua {

namespace {

// These names are the registry keys of the two metatables, so they identify the userdata in every
// type check, and they also appear in tostring output.
constexpr const char* kSliceType = "pb.Slice";
constexpr const char* kBufferType = "pb.Buffer";
// Both powers of two are exact as doubles, while 2^63 - 1 and 2^64 - 1 are not. Range checks
// therefore use them as exclusive upper bounds.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
// Ten groups of 7 bits make 70, the fewest that cover 64 bits.
constexpr int kMaxVarintBytes = 10;
// Doubles hold whole numbers exactly up to this size. The shift needs a 64-bit lua_Integer.
constexpr lua_Integer kMaxPosition = lua_Integer{1} << 53;

// A position or count as the script gave it, held where arithmetic on it
// cannot overflow (no data is that long).
lua_Integer Clamped(lua_Integer n) { return std::clamp(n, -kMaxPosition, kMaxPosition); }

// Thrown for bad data, formats and arguments; Guarded passes its text to Lua unchanged.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One view of a slice: bytes [start, end) of its data, read from `pos`.
struct View {
  // All three are offsets from 0 into the whole data, not into the view, with start <= pos <= end.
  // Positions given to scripts are converted to count from 1.
  size_t start = 0;
  size_t end = 0;
  size_t pos = 0;
};

// The data is shared so that a call holds it for as long as it reads: a
// finalizer run by an allocation of that call may reset the slice.
struct Slice {
  std::shared_ptr<const std::string> data = std::make_shared<const std::string>();
  std::vector<View> views{View{}};  // never empty: views[0] is the first view
  View& top() { return views.back(); }
};

struct Buffer {
  std::string bytes;
};

// Runs one method: a C++ failure becomes a Lua error raised once nothing of
// C++ is left alive on the stack.
template <int (*F)(lua_State*)>
int Guarded(lua_State* L) {
  // As long as this stays negative the call has failed and the message is on the top of the stack.
  int results = -1;
  try {
    results = F(L);
  } catch (const std::bad_alloc&) {
    lua_pushstring(L, "pb: not enough memory");
  } catch (const std::exception& e) {
    lua_pushstring(L, e.what());
  }
  // Outside the handlers, so the exception object is gone before lua_error leaves the function.
  if (results < 0) return lua_error(L);
  return results;
}

// Byte range i..j of `size` bytes as string.sub takes it (1-based, both
// included, negative from the end), as [first, last).
std::pair<size_t, size_t> Range(lua_State* L, int i_arg, int j_arg, size_t size) {
  // A negative position counts from the end: with a size of 5, -3 becomes 3 and -1 becomes 5,
  // which gives the range [2, 5).
  const auto at = [size](lua_Integer p) -> lua_Integer {
    return p < 0 ? static_cast<lua_Integer>(size) + p + 1 : p;
  };
  lua_Integer i = at(Clamped(luaL_optinteger(L, i_arg, 1)));
  lua_Integer j = at(Clamped(luaL_optinteger(L, j_arg, -1)));
  if (i < 1) i = 1;
  if (j > static_cast<lua_Integer>(size)) j = static_cast<lua_Integer>(size);
  // An empty or reversed range, or one that starts past the end, becomes {0, 0}. Callers can thus
  // pass the result to substr, which throws for a start beyond the size.
  if (i > j) return {0, 0};
  return {static_cast<size_t>(i - 1), static_cast<size_t>(j)};
}

// The bytes of a string, a slice (what is left in its view) or a buffer.
std::optional<std::string_view> BytesOf(lua_State* L, int index) {
  // Tests the exact type, so a number is not converted to text and counts as no bytes at all. The
  // view returned is borrowed: it lasts while the Lua value is alive and the slice or buffer is
  // not changed.
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    return std::string_view(s, len);
  }
  if (auto* slice = static_cast<Slice*>(luaL_testudata(L, index, kSliceType))) {
    const View& v = slice->top();
    return std::string_view(*slice->data).substr(v.pos, v.end - v.pos);
  }
  if (auto* buffer = static_cast<Buffer*>(luaL_testudata(L, index, kBufferType))) {
    return std::string_view(buffer->bytes);
  }
  return std::nullopt;
}

// The variant for arguments that must be bytes: it throws where BytesOf returns nothing.
std::string_view CheckBytes(lua_State* L, int index, const char* function) {
  std::optional<std::string_view> bytes = BytesOf(L, index);
  if (!bytes) {
    throw WireError(std::string(function) + ": argument #" + std::to_string(index) +
                    " is not a string, slice or buffer");
  }
  return *bytes;
}

void Push(lua_State* L, std::string_view s) { lua_pushlstring(L, s.data(), s.size()); }

// Makes a userdata with a T inside and leaves it on the stack. The metatable must have been
// registered by OpenType.
template <class T>
T* New(lua_State* L, const char* type) {
  void* memory = lua_newuserdata(L, sizeof(T));
  // The object is constructed before the metatable is attached, so __gc cannot run on raw memory.
  // If the constructor throws, Lua frees the block as plain data.
  T* object = new (memory) T();
  luaL_getmetatable(L, type);
  lua_setmetatable(L, -2);
  return object;
}

// Runs the destructor and nothing more, since the memory of the userdata belongs to Lua.
template <class T>
int Collect(lua_State* L) {
  static_cast<T*>(lua_touserdata(L, 1))->~T();
  return 0;
}

// Serves both types: a value that is not a slice is labelled a buffer.
int ToString(lua_State* L) {
  const char* type = luaL_testudata(L, 1, kSliceType) != nullptr ? kSliceType : kBufferType;
  lua_pushfstring(L, "%s: %p", type, lua_touserdata(L, 1));
  return 1;
}

// ---- reading --------------------------------------------------------------

class Reader {
 public:
  // Keeps references to both arguments, so they must outlive the reader. Reading moves the cursor
  // of the caller's view, and a varint that breaks off has already moved it; callers therefore
  // pass a copy and store it back on success.
  Reader(const std::string& data, View& view) : data_(data), view_(view) {}

  size_t left() const { return view_.end - view_.pos; }

  // Takes 7 bits from each byte, lowest group first, until a byte without the high bit. The bytes
  // ac 02 give 44 + (2 << 7) = 300.
  uint64_t Varint() {
    uint64_t value = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
      if (view_.pos >= view_.end) throw WireError("pb.slice: a varint runs past the view");
      const auto byte = static_cast<unsigned char>(data_[view_.pos++]);
      // The tenth byte is shifted by 63, so just its lowest bit fits and the others drop out.
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    throw WireError("pb.slice: a varint is longer than 10 bytes");
  }

  // Reads a little-endian value of 4 or 8 bytes. The length is checked first, so a short view
  // fails without moving the cursor.
  uint64_t Fixed(int bytes) {
    if (left() < static_cast<size_t>(bytes))
      throw WireError("pb.slice: " + std::to_string(bytes) + " bytes wanted, " +
                      std::to_string(left()) + " left in the view");
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value |= static_cast<uint64_t>(static_cast<unsigned char>(data_[view_.pos++])) << (8 * i);
    return value;
  }

  // The count is compared as 64 bits before it is narrowed, so a huge length in the data is
  // refused and cannot wrap. The result points into the data and copies nothing.
  std::string_view Bytes(uint64_t count) {
    if (count > left())
      throw WireError("pb.slice: " + std::to_string(count) + " bytes wanted, " +
                      std::to_string(left()) + " left in the view");
    std::string_view out = std::string_view(data_).substr(view_.pos, static_cast<size_t>(count));
    view_.pos += static_cast<size_t>(count);
    return out;
  }

 private:
  const std::string& data_;
  View& view_;
};

// A negative int32 travels as a ten-byte varint with all 64 bits set accordingly; its low half is
// the value again.
int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
// Undoes zigzag coding, where the lowest bit carries the sign: 0, 1, 2, 3 become 0, -1, 1, -2. For
// 3, v >> 1 is 1, and 1 ^ -1 is -2.
int64_t ZigZag64(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }
// Drops the upper half first, then decodes as ZigZag64 does.
int32_t ZigZag32(uint64_t v) {
  const auto n = static_cast<uint32_t>(v);
  return static_cast<int32_t>(n >> 1) ^ -static_cast<int32_t>(n & 1);
}

// Reads values at the cursor as the format letters say and returns them all. Letters that need a
// count or a position take it from the arguments after the format, in order.
int Unpack(lua_State* L) {
  auto* slice = static_cast<Slice*>(luaL_checkudata(L, 1, kSliceType));
  size_t len = 0;
  const char* fmt = luaL_checklstring(L, 2, &len);
  const PbOptions& options = PbOptionsOf(L);
  // Read on copies, kept only when every letter has been read (and the
  // slice was not reset meanwhile).
  const std::shared_ptr<const std::string> data = slice->data;
  // Remembered so that an enter or leave run by a finalizer in the middle of this call is noticed
  // at the end.
  const size_t level = slice->views.size();
  View view = slice->top();
  Reader in(*data, view);
  int arg = 3;
  int results = 0;
  // Consumes the next extra argument. The type test is exact, so a numeric string is refused.
  const auto next_integer = [&](char letter) {
    if (lua_type(L, arg) != LUA_TNUMBER)
      throw WireError(std::string("pb.slice: '") + letter + "' wants a number as argument #" +
                      std::to_string(arg));
    return Clamped(lua_tointeger(L, arg++));
  };
  for (size_t k = 0; k < len; ++k) {
    const char letter = fmt[k];
    if (letter == ' ') continue;
    // The format can be longer than the stack room Lua guarantees a C function, and each letter
    // returns at most one value.
    luaL_checkstack(L, 1, "pb.slice: too many values");
    switch (letter) {
      case 'v':
      case 'U':
        PushUInt64(L, in.Varint(), options);
        break;
      case 'd':
      case 'x':
        // Read as unsigned; a double holds each 32-bit value exactly. The signed reading of the
        // same four bytes is 'y'.
        lua_pushnumber(L, static_cast<double>(in.Fixed(4)));
        break;
      case 'q':
      case 'X':
        PushUInt64(L, in.Fixed(8), options);
        break;
      case 'y':
        lua_pushnumber(L, Low32(in.Fixed(4)));
        break;
      case 'Y':
        PushInt64(L, static_cast<int64_t>(in.Fixed(8)), options);
        break;
      case 's':
        // The length varint is read first and moves the cursor to the first byte of the value.
        Push(L, in.Bytes(in.Varint()));
        break;
      case 'c': {
        // Raw bytes: the count comes from the caller, not from the data.
        const lua_Integer count = next_integer(letter);
        if (count < 0) throw WireError("pb.slice: 'c' wants a count of 0 or more");
        Push(L, in.Bytes(static_cast<uint64_t>(count)));
        break;
      }
      case 'b':
        // A varint other than 0 counts as true, not just 1.
        lua_pushboolean(L, in.Varint() != 0);
        break;
      case 'f':
        lua_pushnumber(L, std::bit_cast<float>(static_cast<uint32_t>(in.Fixed(4))));
        break;
      case 'F':
        lua_pushnumber(L, std::bit_cast<double>(in.Fixed(8)));
        break;
      case 'i':
        lua_pushnumber(L, Low32(in.Varint()));
        break;
      case 'u':
        lua_pushnumber(L, static_cast<uint32_t>(in.Varint()));
        break;
      case 'j':
        lua_pushnumber(L, ZigZag32(in.Varint()));
        break;
      case 'I':
        PushInt64(L, static_cast<int64_t>(in.Varint()), options);
        break;
      case 'J':
        PushInt64(L, ZigZag64(in.Varint()), options);
        break;
      case '@':
        // Counts from 1 at the start of the current view, the same positions '*' takes.
        lua_pushnumber(L, static_cast<double>(view.pos - view.start + 1));
        break;
      case '*':
      case '+': {
        const lua_Integer n = next_integer(letter);
        const auto size = static_cast<lua_Integer>(view.end - view.start);
        // '*' is absolute and '+' relative to the cursor. In a view of 5 bytes with 2 read, the
        // position is 3 and '+' with -1 leads to 2. Position 6, one past the last byte, is allowed
        // and means the end.
        const lua_Integer at =
            letter == '*' ? n : static_cast<lua_Integer>(view.pos - view.start + 1) + n;
        if (at < 1 || at > size + 1)
          throw WireError("pb.slice: position " + std::to_string(at) + " is outside the view");
        view.pos = view.start + static_cast<size_t>(at - 1);
        continue;  // pushes nothing
      }
      default:
        throw WireError(std::string("pb.slice: invalid format letter '") + letter + "'");
    }
    ++results;
  }
  // The strings are compared by address. The local pointer keeps the old string alive, so a new
  // one cannot have the same address. If the slice was changed meanwhile, the values are still
  // returned but the cursor is left alone.
  if (slice->data == data && slice->views.size() == level) slice->top() = view;
  return results;
}

// ---- slices ---------------------------------------------------------------

// Sets the slice to bytes i..j of the data at `index` (which may be the
// slice itself). The whole data is kept, so that positions are those of the
// data given.
void ResetSlice(lua_State* L, Slice& slice, int index) {
  // The new data is built aside and assigned at the end, because the source may be this very
  // slice, and because a refused argument must leave the slice unchanged.
  auto data = std::make_shared<std::string>();
  size_t first = 0, last = 0;
  if (!lua_isnoneornil(L, index)) {
    // For a slice as source these are the bytes left in its view, so positions in the new data
    // start at that slice's cursor.
    std::string_view bytes = CheckBytes(L, index, "pb.slice");
    std::tie(first, last) = Range(L, index + 1, index + 2, bytes.size());
    data->assign(bytes);
  }
  slice.data = std::move(data);
  // Replaces the whole stack of views, so levels entered before are forgotten.
  slice.views.assign(1, View{first, last, first});
}

// Called as a plain function, without a slice in front, so the data is argument 1.
int SliceNew(lua_State* L) {
  lua_settop(L, 3);  // the data, i and j; the slice goes above them
  Slice* slice = New<Slice>(L, kSliceType);
  ResetSlice(L, *slice, 1);
  return 1;
}

// Returns the slice itself, so that calls can be chained.
int SliceReset(lua_State* L) {
  auto* slice = static_cast<Slice*>(luaL_checkudata(L, 1, kSliceType));
  ResetSlice(L, *slice, 2);
  lua_settop(L, 1);
  return 1;
}

// Gives up the data without waiting for the collector. The slice remains usable as an empty one,
// and a call still reading holds its own reference.
int SliceDelete(lua_State* L) {
  auto* slice = static_cast<Slice*>(luaL_checkudata(L, 1, kSliceType));
  slice->data = std::make_shared<const std::string>();
  slice->views.assign(1, View{});
  return 0;
}

// Counts what is left to read, not the size of the view. It also answers the "#" operator.
int SliceLength(lua_State* L) {
  auto* slice = static_cast<Slice*>(luaL_checkudata(L, 1, kSliceType));
  lua_pushnumber(L, static_cast<double>(slice->top().end - slice->top().pos));
  return 1;
}

// Copies bytes out without moving the cursor. The range counts from the cursor, so without
// arguments it gives all that is left.
int SliceResult(lua_State* L) {
  auto* slice = static_cast<Slice*>(luaL_checkudata(L, 1, kSliceType));
  const std::shared_ptr<const std::string> data = slice->data;  // held while pushing
  const View& v = slice->top();
  std::string_view left = std::string_view(*data).substr(v.pos, v.end - v.pos);
  auto [first, last] = Range(L, 2, 3, left.size());
  Push(L, left.substr(first, last - first));
  return 1;
}

// Without an argument gives the number of views. With one it gives the cursor, first and last
// position of that view, or nothing when there is no such level. With 3 views, -1 becomes 3, the
// innermost.
int SliceLevel(lua_State* L) {
  auto* slice = static_cast<Slice*>(luaL_checkudata(L, 1, kSliceType));
  const auto levels = static_cast<lua_Integer>(slice->views.size());
  if (lua_isnoneornil(L, 2)) {
    lua_pushnumber(L, static_cast<double>(levels));
    return 1;
  }
  lua_Integer n = Clamped(luaL_checkinteger(L, 2));
  if (n < 0) n += levels + 1;
  if (n < 1 || n > levels) return 0;
  const View& v = slice->views[static_cast<size_t>(n - 1)];
  // These positions count from 1 in the whole data, unlike those of '@'. The exclusive end counted
  // from 0 equals the inclusive end counted from 1, so it needs no + 1.
  lua_pushnumber(L, static_cast<double>(v.pos + 1));
  lua_pushnumber(L, static_cast<double>(v.start + 1));
  lua_pushnumber(L, static_cast<double>(v.end));
  return 3;
}

// Pushes a new view, either on the length-delimited value at the cursor or on a range the caller
// gives.
int SliceEnter(lua_State* L) {
  auto* slice = static_cast<Slice*>(luaL_checkudata(L, 1, kSliceType));
  View& outer = slice->top();
  View inner;
  if (lua_isnoneornil(L, 2)) {
    // The length-delimited value at the cursor; the outer view goes on
    // after it.
    View ahead = outer;
    // Reads on a copy of the outer view, so a bad length throws with the cursor still in front of
    // it.
    Reader in(*slice->data, ahead);
    const std::string_view value = in.Bytes(in.Varint());
    // The distance between the two pointers turns the value back into an offset. With the length
    // byte 03 at offset 1, the inner view is [2, 5) and the outer cursor goes on at 5.
    inner.start = static_cast<size_t>(value.data() - slice->data->data());
    inner.end = inner.start + value.size();
    outer.pos = ahead.pos;
  } else {
    // The range counts from the start of the outer view, not from its cursor, and the outer cursor
    // stays where it is.
    auto [first, last] = Range(L, 2, 3, outer.end - outer.start);
    inner.start = outer.start + first;
    inner.end = std::max(inner.start, outer.start + last);
  }
  inner.pos = inner.start;
  // This may move the vector's storage and leave `outer` dangling, so the outer cursor has to be
  // updated before it.
  slice->views.push_back(inner);
  lua_settop(L, 1);
  return 1;
}

// Drops n views, 1 by default, and returns the slice and the number of views left. The first view
// stays however large n is, and 0 or a negative n drops none.
int SliceLeave(lua_State* L) {
  auto* slice = static_cast<Slice*>(luaL_checkudata(L, 1, kSliceType));
  const lua_Integer n = Clamped(luaL_optinteger(L, 2, 1));
  for (lua_Integer i = 0; i < n && slice->views.size() > 1; ++i) slice->views.pop_back();
  lua_settop(L, 1);
  lua_pushnumber(L, static_cast<double>(slice->views.size()));
  return 2;
}

// ---- writing --------------------------------------------------------------

void AppendVarint(std::string& out, uint64_t v) {
  // Writes 7 bits at a time, lowest first, with the high bit set on all but the last byte: 300
  // becomes ac 02. Zero still takes one byte.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Builds the varint as a string of its own, for lengths that are inserted in front of bytes
// already written.
std::string Varint(uint64_t v) {
  std::string out;
  AppendVarint(out, v);
  return out;
}

// Lowest byte first, the mirror of Reader::Fixed.
void AppendFixed(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Hands out the Lua arguments one after another, converted and checked for the letter that asks. A
// refused value throws with the letter and the argument's number.
class Writer {
 public:
  Writer(lua_State* L, int first_arg) : L(L), arg_(first_arg) {}

  // A whole number in [low, high).
  double Whole(char letter, double low, double high) {
    const int at = arg_++;
    if (lua_type(L, at) != LUA_TNUMBER) Wrong(letter, at, "a number");
    const double n = lua_tonumber(L, at);
    // An infinity equals its own floor, so it needs the separate test. What passes lies inside the
    // range and can be cast to an integer.
    if (!std::isfinite(n) || n != std::floor(n) || n < low || n >= high)
      Wrong(letter, at, "a whole number in its range");
    return n;
  }

  // The low 32 bits of a whole number from -2^31 to 2^32 - 1.
  uint32_t Bits32(char letter) {
    const double n = Whole(letter, -2147483648.0, 4294967296.0);
    // Converting a negative double straight to an unsigned type is undefined, so it goes through
    // the signed one: -1 becomes ffffffff.
    return n < 0 ? static_cast<uint32_t>(static_cast<int32_t>(n)) : static_cast<uint32_t>(n);
  }

  // The 64 bits of a whole number from -2^63 to 2^64 - 1, or of a string of
  // decimal digits (a "-" first for a negative one), "#" and decimal
  // digits, or "#0x" and hex digits.
  uint64_t Bits64(char letter) {
    // The index is not advanced yet, because Whole advances it itself when the argument is not a
    // string.
    const int at = arg_;
    if (lua_type(L, at) != LUA_TSTRING) {
      const double n = Whole(letter, -kTwo63, kTwo64);
      return n < 0 ? static_cast<uint64_t>(static_cast<int64_t>(n)) : static_cast<uint64_t>(n);
    }
    ++arg_;
    size_t len = 0;
    const char* text = lua_tolstring(L, at, &len);
    std::string_view s(text, len);
    // The mark is optional, so "12" and "#12" give the same value, as do "0x1f" and "#0x1f".
    if (s.starts_with('#')) s.remove_prefix(1);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      uint64_t bits = 0;
      auto [end, error] = std::from_chars(s.data() + 2, s.data() + s.size(), bits, 16);
      // Parsing must use up the text, so trailing characters are refused, and more than 64 bits is
      // an error as well.
      if (error == std::errc() && end == s.data() + s.size()) return bits;
      Wrong(letter, at, "hex digits after \"#0x\"");
    }
    const bool negative = s.starts_with('-');
    const std::string_view digits = negative ? s.substr(1) : s;
    // Empty text and a lone "-" leave no digits and are refused below.
    bool only_digits = !digits.empty();
    for (char c : digits) only_digits = only_digits && c >= '0' && c <= '9';
    if (only_digits) {
      // Negative text is parsed as signed, down to -2^63, and its bits are kept: "-1" gives
      // ffffffffffffffff. Other text may go up to 2^64 - 1. A value too large for its type falls
      // through to the error.
      if (negative) {
        int64_t v = 0;
        auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (error == std::errc() && end == s.data() + s.size()) return static_cast<uint64_t>(v);
      } else {
        uint64_t v = 0;
        auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (error == std::errc() && end == s.data() + s.size()) return v;
      }
    }
    Wrong(letter, at, "a 64-bit number or string of its digits");
  }

  // For floating-point letters: fractions, NaN and infinities pass.
  double Number(char letter) {
    const int at = arg_++;
    if (lua_type(L, at) != LUA_TNUMBER) Wrong(letter, at, "a number");
    return lua_tonumber(L, at);
  }

  // Follows Lua's truth rule, so 0 and "" are true, while nil and a missing argument are false.
  bool Boolean() { return lua_toboolean(L, arg_++) != 0; }

  // Takes strings, slices and buffers. The view may lead into the buffer being packed, which works
  // because BufferPack writes to a copy of its bytes.
  std::string_view String(char letter) {
    const int at = arg_++;
    std::optional<std::string_view> bytes = BytesOf(L, at);
    if (!bytes) Wrong(letter, at, "a string");
    return *bytes;
  }

  lua_Integer Position(char letter) {
    const int at = arg_++;
    if (lua_type(L, at) != LUA_TNUMBER) Wrong(letter, at, "a position");
    return Clamped(lua_tointeger(L, at));
  }

 private:
  // Does not return, which is why callers can use it as the last statement of a function with a
  // result.
  [[noreturn]] static void Wrong(char letter, int at, const char* wanted) {
    throw WireError(std::string("pb.buffer: '") + letter + "' wants " + wanted + " as argument #" +
                    std::to_string(at));
  }

  lua_State* L;
  int arg_;
};

// Appends one value for each letter to `out`. The buffer and the format are arguments 1 and 2, so
// values start at 3. When it throws, `out` may hold part of the output, and the caller has to
// discard it.
void PackInto(lua_State* L, std::string& out, std::string_view fmt) {
  Writer in(L, 3);
  std::vector<size_t> open;  // where each "(" began
  for (const char letter : fmt) {
    switch (letter) {
      case ' ':
        break;
      case 'v':
      case 'I':
      case 'U':
        // Signed and unsigned letters share this case because the argument is reduced to its 64
        // bits first. A negative number therefore takes ten bytes.
        AppendVarint(out, in.Bits64(letter));
        break;
      case 'd':
      case 'x':
      case 'y':
        AppendFixed(out, in.Bits32(letter), 4);
        break;
      case 'q':
      case 'X':
      case 'Y':
        AppendFixed(out, in.Bits64(letter), 8);
        break;
      case 'i':
        // A negative int32 is sign-extended to ten bytes, as protobuf has it.
        AppendVarint(out, static_cast<uint64_t>(
                              static_cast<int64_t>(static_cast<int32_t>(in.Bits32(letter)))));
        break;
      case 'u':
        AppendVarint(out, in.Bits32(letter));
        break;
      case 'j': {
        const auto n = static_cast<int32_t>(in.Bits32(letter));
        // Zigzag coding: n >> 31 is all ones for a negative n and 0 otherwise. For -1 this is
        // fffffffe ^ ffffffff = 1. The left shift is done unsigned, where it cannot overflow.
        AppendVarint(out, (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31));
        break;
      }
      case 'J': {
        const auto n = static_cast<int64_t>(in.Bits64(letter));
        AppendVarint(out, (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
        break;
      }
      case 'b':
        AppendVarint(out, in.Boolean() ? 1 : 0);
        break;
      case 'f': {
        // Beyond the range of a float: an infinity of its sign.
        const double n = in.Number(letter);
        // A finite double beyond the range of float must not reach the cast, whose result would be
        // undefined. NaN and infinities convert as they are.
        const float f = std::isfinite(n) && std::fabs(n) > FLT_MAX
                            ? std::copysign(std::numeric_limits<float>::infinity(),
                                            static_cast<float>(n > 0 ? 1 : -1))
                            : static_cast<float>(n);
        AppendFixed(out, std::bit_cast<uint32_t>(f), 4);
        break;
      }
      case 'F':
        AppendFixed(out, std::bit_cast<uint64_t>(in.Number(letter)), 8);
        break;
      case 's': {
        const std::string_view s = in.String(letter);
        // The length goes in front, as the 's' of unpack expects; 'c' below writes the bytes
        // alone.
        AppendVarint(out, s.size());
        out.append(s);
        break;
      }
      case 'c':
        out.append(in.String(letter));
        break;
      case '(':
        open.push_back(out.size());
        break;
      case ')': {
        if (open.empty()) throw WireError("pb.buffer: ')' without its '('");
        const size_t at = open.back();
        open.pop_back();
        // With the "(" at offset 4 and 3 bytes written since, a 03 is inserted at 4. Groups close
        // from the inside out: an inner length is inserted at or after the outer start, which
        // keeps the outer offset right and counts the inner length in the outer one.
        out.insert(at, Varint(out.size() - at));
        break;
      }
      case '#': {
        lua_Integer p = in.Position(letter);
        // A negative position counts from the end: -1 is the last byte.
        if (p < 0) p += static_cast<lua_Integer>(out.size()) + 1;
        if (p < 1 || p > static_cast<lua_Integer>(out.size()) + 1)
          throw WireError("pb.buffer: position " + std::to_string(p) + " is outside the buffer");
        const auto at = static_cast<size_t>(p - 1);
        // Puts a length in front of the bytes from p to the end. In 5 bytes, p = 3 inserts 03 at
        // offset 2. With p one past the end the length is 0 and is simply appended.
        out.insert(at, Varint(out.size() - at));
        break;
      }
      default:
        throw WireError(std::string("pb.buffer: invalid format letter '") + letter + "'");
    }
  }
  // The group's length was never written. Throwing makes BufferPack drop the copy with all that
  // this call appended.
  if (!open.empty()) throw WireError("pb.buffer: '(' without its ')'");
}

// ---- buffers --------------------------------------------------------------

void ResetBuffer(lua_State* L, Buffer& buffer, int first) {
  // Joins the arguments from `first` to the top in a local string, then swaps it in. One of them
  // may be this buffer, and a refused one must leave the old bytes in place.
  std::string bytes;
  for (int i = first, top = lua_gettop(L); i <= top; ++i) {
    bytes.append(CheckBytes(L, i, "pb.buffer"));
  }
  buffer.bytes.swap(bytes);
}

int BufferNew(lua_State* L) {
  const int top = lua_gettop(L);
  Buffer* buffer = New<Buffer>(L, kBufferType);
  // Moves the buffer below its arguments, which then start at 2, the same layout BufferReset has.
  lua_insert(L, 1);
  lua_settop(L, top + 1);
  ResetBuffer(L, *buffer, 2);
  lua_settop(L, 1);
  return 1;
}

int BufferReset(lua_State* L) {
  auto* buffer = static_cast<Buffer*>(luaL_checkudata(L, 1, kBufferType));
  ResetBuffer(L, *buffer, 2);
  lua_settop(L, 1);
  return 1;
}

int BufferDelete(lua_State* L) {
  auto* buffer = static_cast<Buffer*>(luaL_checkudata(L, 1, kBufferType));
  // Swapping with an empty string releases the memory, which clear() need not do. The buffer can
  // be used again afterwards.
  std::string().swap(buffer->bytes);
  return 0;
}

int BufferLength(lua_State* L) {
  auto* buffer = static_cast<Buffer*>(luaL_checkudata(L, 1, kBufferType));
  lua_pushnumber(L, static_cast<double>(buffer->bytes.size()));
  return 1;
}

// The part of the buffer that arguments 2 and 3 select, the whole of it by default. The view is
// borrowed, so callers must finish with it before the buffer changes.
std::string_view BufferRange(lua_State* L) {
  auto* buffer = static_cast<Buffer*>(luaL_checkudata(L, 1, kBufferType));
  auto [first, last] = Range(L, 2, 3, buffer->bytes.size());
  return std::string_view(buffer->bytes).substr(first, last - first);
}

int BufferResult(lua_State* L) {
  // A copy first: pushing may run a finalizer that resets the buffer.
  const std::string bytes(BufferRange(L));
  Push(L, bytes);
  return 1;
}

int BufferToHex(lua_State* L) {
  Push(L, WireHex(BufferRange(L)));
  return 1;
}

int BufferPack(lua_State* L) {
  auto* buffer = static_cast<Buffer*>(luaL_checkudata(L, 1, kBufferType));
  size_t len = 0;
  const char* fmt = luaL_checklstring(L, 2, &len);
  // All or nothing: a value refused half-way leaves the buffer as it was.
  std::string bytes = buffer->bytes;
  PackInto(L, bytes, std::string_view(fmt, len));
  // Reached once the whole format has been accepted; until then the buffer still holds its old
  // bytes.
  buffer->bytes.swap(bytes);
  lua_settop(L, 1);
  return 1;
}

// Makes the type's metatable (methods through __index) and returns the
// method table, which is the module as well.
int OpenType(lua_State* L, const char* type, const luaL_Reg* methods, lua_CFunction collect) {
  // If the type is already registered, this pushes the existing metatable and the fields are set
  // anew, so objects made earlier take the new methods too.
  luaL_newmetatable(L, type);
  lua_newtable(L);
  for (const luaL_Reg* m = methods; m->name != nullptr; ++m) {
    lua_pushcfunction(L, m->func);
    lua_setfield(L, -2, m->name);
  }
  // One table serves both as __index and as the return value, so a script can call new on the
  // module and the other methods on an object.
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "__index");
  const luaL_Reg meta[] = {
      {"__gc", collect}, {"__tostring", ToString}, {"__len", methods[0].func}, {nullptr, nullptr}};
  for (const luaL_Reg* m = meta; m->name != nullptr; ++m) {
    lua_pushcfunction(L, m->func);
    lua_setfield(L, -3, m->name);
  }
  // Takes the metatable off the stack, leaving the method table as the result. The registry keeps
  // the metatable under the type's name, where New finds it.
  lua_remove(L, -2);
  return 1;
}

}  // namespace

// Each byte gives two digits, with a space in front of all but the first, so n bytes take 3n - 1
// characters and the reserved room is enough.
std::string WireHex(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    // A plain char may be signed; without the cast, bytes from 80 up could give a negative index.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Lets pb.decode accept the same inputs as the wire functions. The view is borrowed under the same
// terms as that of BytesOf.
std::optional<std::string_view> WireBytes(lua_State* L, int index) { return BytesOf(L, index); }

// Returns false for a value that is not a buffer and leaves the error text to the caller.
bool AppendToBuffer(lua_State* L, int index, std::string_view bytes) {
  auto* buffer = static_cast<Buffer*>(luaL_testudata(L, index, kBufferType));
  if (buffer == nullptr) return false;
  buffer->bytes.append(bytes);
  return true;
}

// Has to run before a slice can be made, since it registers the metatable that New attaches.
int OpenPbSlice(lua_State* L) {
  // The first entry is the length, for "#".
  static const luaL_Reg kMethods[] = {
      {"len", Guarded<SliceLength>},    {"new", Guarded<SliceNew>},
      {"reset", Guarded<SliceReset>},   {"delete", Guarded<SliceDelete>},
      {"result", Guarded<SliceResult>}, {"level", Guarded<SliceLevel>},
      {"enter", Guarded<SliceEnter>},   {"leave", Guarded<SliceLeave>},
      {"unpack", Guarded<Unpack>},      {nullptr, nullptr}};
  return OpenType(L, kSliceType, kMethods, Collect<Slice>);
}

int OpenPbBuffer(lua_State* L) {
  static const luaL_Reg kMethods[] = {
      {"len", Guarded<BufferLength>},    {"new", Guarded<BufferNew>},
      {"reset", Guarded<BufferReset>},   {"delete", Guarded<BufferDelete>},
      {"result", Guarded<BufferResult>}, {"tohex", Guarded<BufferToHex>},
      {"pack", Guarded<BufferPack>},     {nullptr, nullptr}};
  return OpenType(L, kBufferType, kMethods, Collect<Buffer>);
}

}  // namespace lua
