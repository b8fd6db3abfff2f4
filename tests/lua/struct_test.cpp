// The "struct" library in a real LuaJIT state, against bytes made by
// Python's struct module (struct_cases.py writes struct_cases.inc), the
// classic library's truncation included.
#include <string>

#include "lua/struct_library.h"
#include "tests/lua/lua_test_support.h"

namespace {

// One row of the generated table. The values are pasted into a Lua call as its arguments, and size
// is kept apart because packed bytes may contain zeros, at which a plain C string would end.
struct PythonCase {
  const char* format;
  const char* values;  // Lua source
  const char* bytes;
  size_t size;
};

const PythonCase kPythonCases[] = {
#include "tests/lua/struct_cases.inc"
};

class StructTest : public lua_test::LuaFixture {
 protected:
  // The opener is called as a Lua C function and its single result becomes the global `struct`,
  // the name that the snippets in the tests use.
  void SetUp() override {
    lua_State* L = state.L();
    lua_pushcfunction(L, lua::OpenStructLibrary);
    lua_call(L, 0, 1);
    lua_setglobal(L, "struct");
  }
  // Hands bytes to Lua by length, so zeros survive and nothing has to be escaped into Lua source.
  void SetBytes(const std::string& name, const std::string& bytes) {
    lua_pushlstring(state.L(), bytes.data(), bytes.size());
    lua_setglobal(state.L(), name.c_str());
  }
};

TEST_F(StructTest, EveryLetterMatchesPython) {
  for (const PythonCase& c : kPythonCases) {
    const std::string fmt = c.format;
    SCOPED_TRACE(fmt + " with " + c.values);
    SetBytes("expected", std::string(c.bytes, c.size));
    state.SetGlobal("fmt", fmt);
    // The comma is added only when there are values: a format that takes none must give
    // `struct.pack(fmt)`, as a trailing comma would not compile.
    ASSERT_EQ(
        ErrorOf("packed = struct.pack(fmt" + std::string(*c.values ? ", " : "") + c.values + ")"),
        "");
    EXPECT_EQ(Eval("packed == expected"), "true") << "packed differs from Python's bytes";
    // Formats with 's' or 'c0' have no fixed size, and struct.size raises for them.
    if (fmt.find('s') == std::string::npos && fmt.find("c0") == std::string::npos) {
      EXPECT_EQ(Eval("struct.size(fmt)"), std::to_string(c.size));
    }
    // Unpacking gives values that pack to the same bytes, then the position
    // after them (c0 consumes its length, so it is checked below).
    if (fmt.find("c0") != std::string::npos) continue;
    ASSERT_EQ(ErrorOf("got = {struct.unpack(fmt, expected)}"), "");
    // The last value unpack returns is the next position, counted from 1, so after 3 bytes it is
    // 4.
    EXPECT_EQ(Eval("got[#got]"), std::to_string(c.size + 1));
    // Repacks instead of comparing with the original values, since a truncated one comes back
    // different: 0xFFFFFFFF packed as 'i' returns as -1, which packs to the same four bytes. The
    // range stops at #got - 1 to leave out the position.
    EXPECT_EQ(Eval("struct.pack(fmt, unpack(got, 1, #got - 1)) == expected"), "true");
  }
}

TEST_F(StructTest, UnpackReturnsValuesThenTheNextPosition) {
  EXPECT_EQ(Eval("select('#', struct.unpack('<bH', '\\1\\2\\0'))"), "3");
  EXPECT_EQ(Eval("table.concat({struct.unpack('<bH', '\\1\\2\\0')}, ',')"), "1,2,4");
  EXPECT_EQ(Eval("table.concat({struct.unpack('>H', 'xx\\1\\2', 3)}, ',')"), "258,5");
  // I2 reads the length 3, which c0 consumes and does not return. The results are 'abc', the byte
  // 9 and the position 2 + 3 + 1 + 1 = 7.
  EXPECT_EQ(Eval("table.concat({struct.unpack('<I2c0B', '\\3\\0abc\\9')}, ',')"), "abc,9,7");
  EXPECT_EQ(Eval("table.concat({struct.unpack('ss', 'ab\\0\\0')}, ',')"), "ab,,5");
  // Position 4 is one past the end of a three-byte string, which is still a valid start; the empty
  // format then returns the position alone.
  EXPECT_EQ(Eval("select('#', struct.unpack('', 'abc', 4))"), "1");
  EXPECT_EQ(Eval("struct.pack('c0', 'whole string')"), "whole string");
  EXPECT_EQ(Eval("struct.pack('c2', 'abc')"), "ab");
  // NaN differs from itself, so "true" means that a NaN came back; an ordinary number would
  // compare equal. Each operand of ~= is cut to one value, which leaves the positions out of it.
  EXPECT_EQ(Eval("struct.unpack('<d', struct.pack('<d', 0/0)) ~= struct.unpack('<d', "
                 "struct.pack('<d', 0/0))"),
            "true");
}

TEST_F(StructTest, WhatTheClassicLibraryRefusesRaises) {
  struct Case {
    const char* code;
    const char* message;
  };
  // The less plain rows: 'bi' from position 2 of 'abcd' has two bytes left for the four of i;
  // '<!8bd' pads d to offset 8, beyond the four bytes given; 'B c0' on '\9abc' asks for nine bytes
  // where three follow; and in 's c0' the value before c0 is a string, which cannot serve as a
  // size.
  const Case cases[] = {
      // Numbers that are no integer at all.
      {"struct.pack('i', 0/0)", "is not a finite number"},
      {"struct.pack('l', 1/0)", "is not a finite number"},
      {"struct.pack('b', -1/0)", "argument #2 is not a finite number"},
      {"struct.pack('i', 'x')", "number expected"},
      // Sizes.
      {"struct.pack('i9', 1)", "integral size 9 is not from 1 to 8"},
      {"struct.pack('I0', 1)", "integral size 0"},
      {"struct.size('i99999999999')", "number in format is too large"},
      {"struct.pack('!3b', 1)", "alignment 3 is not a power of 2"},
      {"struct.pack('!0b', 1)", "alignment 0"},
      // Past the end, or outside the string.
      {"struct.unpack('i', 'abc')", "data string too short"},
      {"struct.unpack('bi', 'abcd', 2)", "data string too short"},
      {"struct.unpack('c5', 'abc')", "data string too short"},
      {"struct.unpack('x', '')", "data string too short"},
      {"struct.unpack('b', 'a', 3)", "initial position out of the string"},
      {"struct.unpack('b', 'a', 0)", "initial position"},
      {"struct.unpack('b', 'a', -5)", "initial position"},
      {"struct.unpack('b', 'a', 1.5)", "initial position"},
      {"struct.unpack('<!8bd', '\\1\\0\\0\\0')", "data string too short"},
      {"struct.unpack('B c0', '\\9abc')", "data string too short"},
      {"struct.unpack('B c0', '\\255')", "data string too short"},
      {"struct.unpack('c0', 'abc')", "'c0' needs a previous size"},
      {"struct.unpack('s c0', 'a\\0bc')", "'c0' needs a previous size"},
      {"struct.unpack('s', 'abc')", "unfinished string in data"},
      // Strings.
      {"struct.pack('c4', 'abc')", "shorter than 4 bytes"},
      {"struct.size('s')", "option 's' has no fixed size"},
      {"struct.size('c0')", "option 'c0' has no fixed size"},
      // Letters.
      {"struct.pack('q', 1)", "invalid format option 'q'"},
      {"struct.pack('\\0', 1)", "invalid format option (byte 0)"},
      {"struct.unpack('z', 'abc')", "invalid format option 'z'"},
      {"struct.size('i i %')", "invalid format option '%'"},
      {"struct.pack('b')", "number expected, got no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string error = ErrorOf(c.code);
    // Looks for a part of the text only, so a row may name just the words that matter, such as
    // "alignment 0".
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Beyond the truncation table (struct_cases.py): values whose unpacked
// number does not pack back to the same bytes, and the other forms the
// classic library takes without complaint.
TEST_F(StructTest, WhatDoesNotFitIsKeptAsTheClassicLibraryKeepsIt) {
  struct Case {
    const char* expression;
    const char* value;
  };
  // Integers keep their low bits: 2^70 is a multiple of 2^32, so it packs into 'i' as zeros, and
  // adding -2^70 to a value changes nothing. Reading eight bytes rounds to a double: all ones is
  // 2^64 - 1, which becomes 2^64. As a float, 1e39 overflows to infinity, while 3.4028235e38
  // rounds to the largest finite value.
  const Case cases[] = {
      // The hash of a game script: an unsigned 32-bit value into "i".
      {"struct.pack('>i', 0xFFFFFFFF) == '\\255\\255\\255\\255'", "true"},
      {"struct.unpack('>i', struct.pack('>i', 0xFFFFFFFF))", "-1"},
      {"struct.unpack('>I', struct.pack('>i', 3000000000))", "3000000000"},
      {"struct.pack('b', 200) == '\\200'", "true"},
      {"struct.pack('<L', -1) == string.rep('\\255', 8)", "true"},
      {"struct.unpack('<L', string.rep('\\255', 8)) == 2^64", "true"},
      {"struct.unpack('<l', '\\1\\0\\0\\0\\0\\0\\32\\0') == 2^53 + 1", "true"},
      {"select(2, struct.unpack('<bl', '\\0\\0\\0\\0\\0\\0\\0\\128\\0')) == 2^55", "true"},
      {"struct.pack('<i', 2^70) == '\\0\\0\\0\\0'", "true"},
      {"struct.pack('<i', -2^70 - 2^30*3) == struct.pack('<i', -2^30*3)", "true"},
      {"struct.unpack('<f', struct.pack('<f', 1e39))", "inf"},
      {"struct.unpack('<f', struct.pack('<f', -1e39))", "-inf"},
      {"struct.unpack('<f', struct.pack('<f', 3.4028235e38)) < 1/0", "true"},
      {"struct.pack('s', 'a\\0b') == 'a\\0b\\0'", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(Eval(c.expression), c.value);
  }
}

TEST_F(StructTest, SizeCountsPaddingAndAlignment) {
  // b takes offset 0, three bytes of padding bring i to 4, and d starts at 8 without padding and
  // ends at 16.
  EXPECT_EQ(Eval("struct.size('<!4 b i d')"), "16");
  EXPECT_EQ(Eval("struct.size('i3 i3')"), "6") << "no alignment by default";
  // With alignment on, b is followed by three bytes of padding, and the three bytes of i3 run from
  // offset 4 to 7. Nothing is added after the last item.
  EXPECT_EQ(Eval("struct.size('!8 b i3')"), "7") << "i3 aligns as 4";
}

}  // namespace
