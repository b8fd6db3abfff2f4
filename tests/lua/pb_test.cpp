// The "pb" library in a real LuaJIT state, on schemas compiled by protoc at
// build time (tests/lua/proto, see CMakeLists.txt).
#include <google/protobuf/descriptor.pb.h>

#include <memory>
#include <string>

#include "common/atomic_file.h"
#include "lua/native_libs.h"
#include "lua/pb_library.h"
#include "tests/lua/lua_test_support.h"

namespace {

// Gives the raw bytes of one compiled descriptor set from the build's schema directory. They are
// binary and hold zero bytes, so callers must pass them on with their length and never as a C
// string.
std::string Schema(const std::string& name) {
  return common::ReadFile(std::filesystem::path(ROOMSHELL_PB_SCHEMA_DIR) / name);
}

class PbTest : public lua_test::LuaFixture {
 protected:
  void SetUp() override {
    // The native libraries have to be registered before the require below can find 'pb'.
    lua::OpenStandardNativeLibs(state);
    // The global `all` stays set for the whole test, so scripts can load the same schema again
    // after a pb.clear.
    SetBytes("all", Schema("all.pb"));
    // Run uses a fatal assertion. Raised inside SetUp it makes GoogleTest skip the test body, so a
    // schema that fails to load is reported here and not as a string of later errors. In a test
    // body the same assertion leaves Run alone, and the statements after the call still execute.
    Run("pb = require 'pb'; assert(pb.load(all))");
  }
  void SetBytes(const std::string& name, const std::string& bytes) {
    // The explicit length keeps embedded zero bytes. Handing the bytes over through the stack also
    // spares escaping them into Lua source.
    lua_pushlstring(state.L(), bytes.data(), bytes.size());
    // lua_setglobal pops the pushed string, so the stack is as high after the call as before it.
    lua_setglobal(state.L(), name.c_str());
  }
  // Runs Lua that must not raise.
  void Run(const std::string& code) { ASSERT_EQ(ErrorOf(code), "") << code; }

  // One Lua chunk that has to raise, and a fragment that has to occur in its error message. The
  // fragment need not be the whole message, which also carries a position such as "test:1:" when
  // the error adds one.
  struct ErrorCase {
    const char* code;
    const char* message;
  };
  // Runs the chunks in order in the fixture's state, so a global or option set by one is seen by
  // the next. ErrorOf gives "" for a chunk that raises nothing, and a non-empty fragment is not
  // found in "", so a missing error fails the case too. An empty fragment would match anything and
  // must not be used.
  void ExpectErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
      // The trace adds the Lua chunk to a failure, which would otherwise show just the shared line
      // in this loop.
      SCOPED_TRACE(c.code);
      const std::string error = ErrorOf(c.code);
      // This is a plain substring search, so brackets, dots and parentheses in a fragment stand
      // for themselves. EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
  }
};

// A copy of the all.pb set with `edit` applied.
std::string EditedSet(const std::function<void(google::protobuf::FileDescriptorSet&)>& edit) {
  // The set is parsed into message objects, changed in place by the callback and serialized again,
  // so a test can describe a variant of the schema without a further .proto file.
  google::protobuf::FileDescriptorSet set;
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // string. After a parse failure the callback therefore still runs, on whatever was parsed.
  EXPECT_TRUE(set.ParseFromString(Schema("all.pb")));
  edit(set);
  return set.SerializeAsString();
}

// pb.load reports bad schemas by returning false and a message, not by raising. Each refused load
// is followed by a look at the types, to show that the pool is as it was before the call.
TEST_F(PbTest, LoadIsAllOrNothingAndNamesTheFileAtFault) {
  EXPECT_EQ(Eval("pb.load(all)"), "true") << "the same files again are no redefinition";
  SetBytes("clash", Schema("clash.pb"));
  // The arguments `1, true` make find a plain search. Without them the dots in a file or type name
  // would be pattern characters that match any character.
  Run(R"(
    local ok, err = pb.load(clash)
    assert(ok == false)
    assert(err:find('pb.load: proto/clash.proto:', 1, true), err)
    assert(err:find('test.common.Point', 1, true), err)
    assert(pb.field('test.common.Point', 'x'), 'the loaded Point is unchanged')
  )");
  // The edited file keeps the name proto/common.proto but gains a message, so the name is known
  // and the content differs. That separates this refusal from the accepted reload at the top of
  // the test, where both are equal.
  SetBytes("changed", EditedSet([](auto& set) {
             for (auto& file : *set.mutable_file())
               if (file.name() == "proto/common.proto") file.add_message_type()->set_name("Extra");
           }));
  Run(R"(
    local ok, err = pb.load(changed)
    assert(not ok and err:find('proto/common.proto: a different file of this name is already loaded', 1, true), err)
    assert(pb.type('test.common.Extra') == nil)
  )");
  // A good new file first, then one that clashes: neither is loaded.
  SetBytes("half", EditedSet([](auto& set) {
             // The order in this set matters. The valid fresh.proto comes first, so a loader that
             // registered files one by one would already have added fresh.A when it reached the
             // clash. The check below would then find that type.
             set.clear_file();
             auto* fresh = set.add_file();
             fresh->set_name("fresh.proto");
             fresh->set_package("fresh");
             fresh->add_message_type()->set_name("A");
             // The assignment below copies the file descriptor into `set`, so this local may go
             // out of scope when the callback ends.
             google::protobuf::FileDescriptorSet clash;
             clash.ParseFromString(Schema("clash.pb"));
             *set.add_file() = clash.file(0);
           }));
  // A false result alone would not do here: the type lookup is what proves that the good first
  // file was dropped together with the bad one.
  Run("assert(not pb.load(half)); assert(pb.type('fresh.A') == nil)");

  // This set holds proto/kinds.proto without the proto/common.proto it imports. The script clears
  // the pool first, because an import that is already loaded satisfies the file and the load would
  // succeed. Afterwards the pool is empty, so the last line of the script loads `all` again.
  SetBytes("alone", Schema("kinds_alone.pb"));
  Run(R"(
    pb.clear()
    local ok, err = pb.load(alone)
    assert(not ok and err:find('pb.load: proto/kinds.proto:', 1, true), err)
    assert(err:find('proto/common.proto', 1, true), err)
    ok, err = pb.load('not a descriptor set')
    assert(not ok and err == 'pb.load: the bytes are not a serialized FileDescriptorSet', err)
    assert(pb.load(''), 'an empty set loads nothing')
    assert(pb.load(all))
  )");
  // An argument of the wrong type is a mistake in the script and raises, unlike bytes that are a
  // string but not a usable schema.
  ExpectErrors({{"pb.load(nil)", "bad argument #1"}});
}

// The names tried include two that point at an existing all.pb by an absolute path and by a parent
// directory. They are refused for the form of the name, since the same file loads under its plain
// relative name.
TEST_F(PbTest, LoadFileReadsThroughTheStatesLoaderOnly) {
  // The fixture's own state is built without a loader argument, so a second state is made whose
  // loader has the schema directory as its root.
  lua::LuaState other(std::make_unique<lua::LuaFileLoader>(
      std::vector<std::filesystem::path>{ROOMSHELL_PB_SCHEMA_DIR}));
  lua::OpenStandardNativeLibs(other);
  // The free function is called with its namespace because the fixture's ErrorOf is bound to the
  // fixture's state and would run the script in the wrong one.
  auto run = [&](const std::string& code) { return lua_test::ErrorOf(other, code); };
  // A failing assert in the script becomes the returned message, so comparing with "" both checks
  // the script and prints what went wrong. The kinds_alone.pb load at the end depends on the
  // all.pb load at the start, which brought in the import.
  EXPECT_EQ(run(R"(
    local pb = require 'pb'
    assert(pb.loadfile('all.pb'))
    assert(pb.type('test.Record'))
    local ok, err = pb.loadfile('missing.pb')
    assert(not ok and err == "pb.loadfile: no file 'missing.pb'", err)
    ok, err = pb.loadfile(')" +
                std::string(ROOMSHELL_PB_SCHEMA_DIR) + R"(/all.pb')
    assert(not ok and err:find('not a relative file name'), err)
    ok, err = pb.loadfile('../schemas/all.pb')
    assert(not ok, 'no way out of the loader')
    ok, err = pb.loadfile('kinds_alone.pb')
    assert(ok, 'its import is loaded already')
  )"),
            "");
}

// The sample values sit at the edges of their types where a wrong conversion shows. For instance
// 4000000000 in f_fixed32 read as a signed 32-bit number would come back as -294967296.
TEST_F(PbTest, EveryScalarRoundTrips) {
  // The comparison uses ==, so the values must survive unrounded: 0.5 is exact in a 32-bit float,
  // and plus or minus 2^53 still decodes to a number. In the second part three zero values are
  // given and one is written: bytes 136 and 1 are the varint 8 + 1 * 128 = 136, which is field 17
  // with wire type 0, and the last byte is its value 0.
  Run(R"(
    local v = {f_double = -1.25, f_float = 0.5, f_int32 = -2147483648, f_int64 = -9007199254740992,
               f_uint32 = 4294967295, f_uint64 = 9007199254740992, f_sint32 = -7, f_sint64 = -8,
               f_fixed32 = 4000000000, f_fixed64 = 12, f_sfixed32 = -13, f_sfixed64 = -14,
               f_bool = true, f_string = 'héllo', f_bytes = 'a\0\255b', color = 'BLUE', maybe = 0}
    local t = pb.decode('test.Scalars', pb.encode('test.Scalars', v))
    for k, want in pairs(v) do assert(t[k] == want, k .. ': ' .. tostring(t[k])) end
    -- proto3: zero values are not on the wire, except for explicit presence,
    -- and decode as their defaults; an absent "optional" field stays absent.
    local bytes = pb.encode('test.Scalars', {f_int32 = 0, f_string = '', maybe = 0})
    assert(bytes == '\136\1\0', pb.tohex(bytes))
    local zero = pb.decode('test.Scalars', bytes)
    assert(zero.f_int32 == 0 and zero.f_string == '' and zero.f_bool == false and zero.maybe == 0)
    assert(zero.f_int64 == 0 and zero.f_bytes == '' and zero.color == 'COLOR_NONE' and zero.f_double == 0)
    assert(pb.decode('test.Scalars', '').maybe == nil)
  )");
  // The wire bytes libprotobuf writes (and protoc --encode agrees with).
  EXPECT_EQ(Eval("pb.encode('test.common.Point', {x = 1, y = -1}) == '\\8\\1\\16' .. "
                 "('\\255'):rep(9) .. '\\1'"),
            "true");
}

// Encoding takes a name or a number whatever the option says. The options change just what
// decoding returns.
TEST_F(PbTest, EnumsByNameOrNumber) {
  // An option holds until another replaces it, so enum_as_name has to be set again before the last
  // line, which expects the number 3 to come back as 'BLUE'.
  Run(R"(
    assert(pb.decode('test.Scalars', pb.encode('test.Scalars', {color = 2})).color == 'GREEN')
    assert(pb.decode('test.Scalars', pb.encode('test.Scalars', {color = 'RED'})).color == 'RED')
    -- proto3 enums are open: an unknown number travels and decodes as a number.
    assert(pb.decode('test.Scalars', pb.encode('test.Scalars', {color = 42})).color == 42)
    pb.option('enum_as_value')
    assert(pb.decode('test.Scalars', pb.encode('test.Scalars', {color = 'BLUE'})).color == 3)
    pb.option('enum_as_name')
    assert(pb.decode('test.Record', pb.encode('test.Record', {colors = {'RED', 3, 'GREEN'}})).colors[2] == 'BLUE')
  )");
}

// One table fills nearly every shape a field can have and is compared member by member after a
// round trip. The checks that follow it look at the bytes themselves, because a round trip alone
// cannot tell a packed list from an unpacked one.
TEST_F(PbTest, NestedRepeatedPackedMapsAndOneofs) {
  // Some entries are there for an edge. The empty third table in `path` must still travel as a
  // message of length zero, or the list would shrink to two. The key '9007199254740993' is 2^53 +
  // 1, which no Lua number can hold, so it is a string going in and coming out. The oneof check
  // joins two encodings, and protobuf parses joined messages as one merged message, where the
  // later spot displaces coins.
  Run(R"(
    local r = {name = 'round 1', at = {x = 3, y = 4}, path = {{x = 1}, {y = 2}, {}},
               packed_ints = {1, -2, 300}, unpacked_ints = {5, 6}, tags = {'a', 'b'},
               scores = {ann = 3, bob = -1}, places = {[7] = {x = 7}, ['9007199254740993'] = {y = 1}},
               flags = {[true] = 'yes', [false] = 'no'}, paints = {[1] = 'RED', [4294967295] = 'BLUE'},
               item = 'sword', child = {name = 'inner', child = {coins = 5}},
               deltas = {-1, 0, '-9223372036854775808'}, notes = {{text = 'n1'}}}
    local t = pb.decode('test.Record', pb.encode('test.Record', r))
    assert(t.name == 'round 1' and t.at.x == 3 and t.at.y == 4)
    assert(#t.path == 3 and t.path[1].x == 1 and t.path[2].y == 2 and t.path[3].x == 0)
    assert(table.concat(t.packed_ints, ',') == '1,-2,300' and table.concat(t.unpacked_ints, ',') == '5,6')
    assert(table.concat(t.tags, ',') == 'a,b')
    assert(t.scores.ann == 3 and t.scores.bob == -1)
    assert(t.places[7].x == 7 and t.places['9007199254740993'].y == 1)
    assert(t.flags[true] == 'yes' and t.flags[false] == 'no')
    assert(t.paints[1] == 'RED' and t.paints[4294967295] == 'BLUE')
    assert(t.item == 'sword' and t.coins == nil and t.spot == nil)
    assert(t.child.name == 'inner' and t.child.child.coins == 5)
    assert(t.deltas[1] == -1 and t.deltas[2] == 0 and t.deltas[3] == '-9223372036854775808')
    assert(t.notes[1].text == 'n1')
    -- A oneof holds the member set last on the wire.
    local spot = pb.decode('test.Record', pb.encode('test.Record', {coins = 1}) .. pb.encode('test.Record', {spot = {x = 2}}))
    assert(spot.spot.x == 2 and spot.coins == nil)
    -- Equal tables give equal bytes (maps in a fixed order).
    assert(pb.encode('test.Record', r) == pb.encode('test.Record', r))
  )");
  // Packed on the wire (field 4, length-delimited) and not (field 5, varints);
  // either form decodes.
  EXPECT_EQ(Eval("pb.encode('test.Record', {packed_ints = {1, 2}}) == '\\34\\2\\1\\2'"), "true");
  // An unpacked list repeats its tag for each element: 5 * 8 + 0 = 40 is field 5 as a varint, so
  // two elements take four bytes.
  EXPECT_EQ(Eval("pb.encode('test.Record', {unpacked_ints = {1, 2}}) == '\\40\\1\\40\\2'"), "true");
  // Here the field declared packed arrives unpacked. The tag is 4 * 8 + 0 = 32, given once per
  // element.
  EXPECT_EQ(Eval("table.concat(pb.decode('test.Record', '\\32\\1\\32\\2').packed_ints, ',')"),
            "1,2");
  // The reverse case: field 5 is declared unpacked but arrives as one block, with tag 5 * 8 + 2 =
  // 42, length 2 and then the two values.
  EXPECT_EQ(Eval("table.concat(pb.decode('test.Record', '\\42\\2\\1\\2').unpacked_ints, ',')"),
            "1,2");
  // The same acceptance for a proto2 message. The leading bytes 10, 1, 'a' set the field name to
  // 'a'; it is required, and without it the decode would raise before the list could be looked at.
  EXPECT_EQ(
      Eval("table.concat(pb.decode('test.legacy.Player', '\\10\\1a\\42\\2\\1\\2').packed, ',')"),
      "1,2");
}

// A Lua number is a double and holds whole numbers exactly up to 2^53. The form of a decoded value
// depends on its size and not on how it was given: '12' comes back as a number, while 2^60, given
// as a number, comes back as a string.
TEST_F(PbTest, SixtyFourBitValuesBeyondTwoToThe53AreDecimalStrings) {
  // `as_string` is the Lua type expected back, and it also picks how the value is turned into text
  // for the comparison with `out`.
  struct Case {
    const char* field;
    const char* in;   // Lua expression
    const char* out;  // the decoded value in decimal
    bool as_string;   // beyond 2^53
  };
  // The rows pair each limit with its neighbour: 2^53 is still a number and 2^53 + 1 is a string,
  // for negative values as well. The largest and smallest values of the 64-bit types are given as
  // strings, because as doubles the largest ones would round up out of range.
  const Case cases[] = {
      {"f_int64", "2^53", "9007199254740992", false},
      {"f_int64", "-2^53", "-9007199254740992", false},
      {"f_int64", "'9007199254740993'", "9007199254740993", true},
      {"f_int64", "'-9007199254740993'", "-9007199254740993", true},
      {"f_int64", "'9223372036854775807'", "9223372036854775807", true},
      {"f_int64", "'-9223372036854775808'", "-9223372036854775808", true},
      {"f_int64", "'12'", "12", false},
      {"f_int64", "2^60", "1152921504606846976", true},
      {"f_uint64", "'18446744073709551615'", "18446744073709551615", true},
      {"f_uint64", "2^53", "9007199254740992", false},
      {"f_sint64", "'-9223372036854775808'", "-9223372036854775808", true},
      {"f_fixed64", "'18446744073709551615'", "18446744073709551615", true},
      {"f_sfixed64", "'-9007199254740993'", "-9007199254740993", true},
      {"f_uint32", "4294967295", "4294967295", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.in);
    // The expression encodes one field, decodes the bytes and indexes the result. Lua allows the
    // space between the dot and the field name.
    const std::string value = "pb.decode('test.Scalars', pb.encode('test.Scalars', {" +
                              std::string(c.field) + " = " + c.in + "})). " + c.field;
    // A Lua error in Eval is not caught here. It leaves as a C++ exception and ends the test, so
    // the rows after it do not run.
    EXPECT_EQ(Eval("type(" + value + ")"), c.as_string ? "string" : "number");
    // Numbers go through '%.0f' because LuaJIT's tostring keeps 14 significant digits and would
    // show 2^53 as 9.007199254741e+15. A string is compared as it is.
    EXPECT_EQ(Eval(c.as_string ? value : "string.format('%.0f', " + value + ")"), c.out);
  }
  // Each option applies to the decodes after it, and the script ends on int64_as_exact, which the
  // last checks need. As numbers, 2^53 + 1 rounds to 2^53 and 2^64 - 1 to 2^64. The hex form shows
  // the two's complement of 64 bits, so -2^40 becomes 0xffffff0000000000. The value 2^32 is the
  // first one too large for 32 bits, so it gets the '#' form, whereas -1 and 5 stay numbers.
  Run(R"(
    pb.option('int64_as_number')
    local t = pb.decode('test.Scalars', pb.encode('test.Scalars', {f_int64 = '9007199254740993', f_uint64 = '18446744073709551615'}))
    assert(type(t.f_int64) == 'number' and t.f_int64 == 2^53 and t.f_uint64 == 2^64)
    -- The library's "#" forms: a number when it fits 32 bits, else "#" and
    -- the decimal or "#0x" and the hex digits; both encode back.
    pb.option('int64_as_string')
    local s = pb.decode('test.Scalars', pb.encode('test.Scalars', {f_int64 = '9007199254740993', f_uint64 = 5, f_sint64 = -2^40}))
    assert(s.f_int64 == '#9007199254740993' and s.f_uint64 == 5 and s.f_sint64 == '#-1099511627776')
    pb.option('int64_as_hexstring')
    local h = pb.decode('test.Scalars', pb.encode('test.Scalars', {f_int64 = -1, f_fixed64 = 2^32}))
    assert(h.f_int64 == -1 and h.f_fixed64 == '#0x100000000')
    h = pb.decode('test.Scalars', pb.encode('test.Scalars', {f_int64 = -2^40}))
    assert(h.f_int64 == '#0xffffff0000000000', h.f_int64)
    pb.option('int64_as_exact')
    for _, v in ipairs({'#9007199254740993', '#0x20000000000001'}) do
      assert(pb.decode('test.Scalars', pb.encode('test.Scalars', {f_int64 = v})).f_int64 == '9007199254740993')
    end
    assert(pb.decode('test.Scalars', pb.encode('test.Scalars', {f_int64 = '#0xffffff0000000000'})).f_int64 == -2^40)
  )");
  // The cases fall into three groups: well-formed values one step or more out of range, strings
  // that are not decimal digits, and a wrong Lua type. '-1' for a uint64 belongs to the first
  // group, since its sign is read before the range is checked. '0x10' belongs to the second, since
  // hex digits need the '#' in front.
  ExpectErrors({
      {"pb.encode('test.Scalars', {f_int64 = '9223372036854775808'})",
       "test.Scalars.f_int64: 9223372036854775808 does not fit int64"},
      {"pb.encode('test.Scalars', {f_int64 = 2^63})", "does not fit int64"},
      {"pb.encode('test.Scalars', {f_int64 = -2^63 * 2})", "does not fit int64"},
      {"pb.encode('test.Scalars', {f_uint64 = '18446744073709551616'})", "does not fit uint64"},
      {"pb.encode('test.Scalars', {f_uint64 = '-1'})", "does not fit uint64"},
      {"pb.encode('test.Scalars', {f_uint64 = -1})", "does not fit uint64"},
      {"pb.encode('test.Scalars', {f_uint64 = 2^64})", "does not fit uint64"},
      {"pb.encode('test.Scalars', {f_int64 = '12x'})", "'12x' is not a string of decimal digits"},
      {"pb.encode('test.Scalars', {f_int64 = ''})", "is not a string of decimal digits"},
      {"pb.encode('test.Scalars', {f_int64 = '-'})", "is not a string of decimal digits"},
      {"pb.encode('test.Scalars', {f_int64 = ' 1'})", "is not a string of decimal digits"},
      {"pb.encode('test.Scalars', {f_int64 = '0x10'})", "is not a string of decimal digits"},
      {"pb.encode('test.Scalars', {f_int64 = true})",
       "number or string of decimal digits expected, got boolean"},
  });
}

// A script's table may carry data of its own: keys the message does not
// have are skipped, at every level.
TEST_F(PbTest, EncodingSkipsKeysTheMessageDoesNotHave) {
  // Comparing the bytes is stricter than decoding, because an unknown key that left anything on
  // the wire would show. The extra keys are strings, integers and a boolean, and sit in the
  // message itself, in a nested message and in a list element.
  Run(R"(
    local plain = pb.encode('test.Record', {name = 'a', at = {x = 1}, path = {{y = 2}}})
    local extra = pb.encode('test.Record', {name = 'a', at = {x = 1, z = 9, [3] = 'x'},
                                            path = {{y = 2, label = 'mine'}}, nope = {1, 2},
                                            [1] = 'one', [true] = false, __cache = {}})
    assert(extra == plain, pb.tohex(extra) .. ' / ' .. pb.tohex(plain))
    assert(pb.encode('test.Scalars', {nope = 1}) == '')
  )");
}

// The path in a message tells a script author where to look: type and field, then [2] for a list
// element, or (map key) and (map value) for a map entry. For nested messages the inner type is
// named, as in test.common.Point.x.
TEST_F(PbTest, EncodingErrorsNameTheTypeAndTheField) {
  // Numeric limits are tested one step outside, such as 2^31 and -2^31 - 1 for int32. Nothing is
  // converted silently: '1' is refused for a 32-bit or double field and 1 for a string field. A
  // table that contains itself stops at the depth limit instead of recursing without end. The
  // proto2 enum refuses the unknown number 5, while the proto3 color accepts any number that fits.
  // Missing required fields are listed by their path, as in friend.name.
  ExpectErrors({
      {"pb.encode('test.Scalars', {f_int32 = '1'})",
       "pb.encode: test.Scalars.f_int32: number expected, got string"},
      {"pb.encode('test.Scalars', {f_int32 = 2^31})",
       "test.Scalars.f_int32: 2147483648 does not fit int32"},
      {"pb.encode('test.Scalars', {f_int32 = -2^31 - 1})", "does not fit int32"},
      {"pb.encode('test.Scalars', {f_sint32 = 2^31})", "does not fit sint32"},
      {"pb.encode('test.Scalars', {f_int32 = 1.5})", "test.Scalars.f_int32: 1.5 is not an integer"},
      {"pb.encode('test.Scalars', {f_int32 = 0/0})", "is not an integer"},
      {"pb.encode('test.Scalars', {f_fixed64 = 1/0})", "is not an integer"},
      {"pb.encode('test.Scalars', {f_uint32 = -1})",
       "test.Scalars.f_uint32: -1 does not fit uint32"},
      {"pb.encode('test.Scalars', {f_fixed32 = 2^32})", "does not fit fixed32"},
      {"pb.encode('test.Scalars', {f_uint32 = '1'})", "number expected, got string"},
      {"pb.encode('test.Scalars', {f_float = 1e39})",
       "test.Scalars.f_float: 9.9999999999999994e+38 does not fit float"},
      {"pb.encode('test.Scalars', {f_double = '1'})",
       "test.Scalars.f_double: number expected, got string"},
      {"pb.encode('test.Scalars', {f_bool = 1})",
       "test.Scalars.f_bool: boolean expected, got number"},
      {"pb.encode('test.Scalars', {f_string = 1})",
       "test.Scalars.f_string: string expected, got number"},
      {"pb.encode('test.Scalars', {f_bytes = {}})",
       "test.Scalars.f_bytes: string expected, got table"},
      {"pb.encode('test.Scalars', {f_string = '\\255'})",
       "test.Scalars.f_string: string is not valid UTF-8"},
      {"pb.encode('test.Scalars', {color = 'PURPLE'})",
       "test.Scalars.color: no value 'PURPLE' in enum test.common.Color"},
      {"pb.encode('test.Scalars', {color = 2^31})", "does not fit enum test.common.Color"},
      {"pb.encode('test.Scalars', {color = true})", "enum name or number expected, got boolean"},
      {"pb.encode('test.Record', {at = 5})",
       "pb.encode: test.Record.at: table expected, got number"},
      {"pb.encode('test.Record', {tags = 'a'})",
       "test.Record.tags: table (a list) expected, got string"},
      {"pb.encode('test.Record', {tags = {1}})",
       "test.Record.tags[1]: string expected, got number"},
      {"pb.encode('test.Record', {tags = {'a', nil, 'c'}})",
       "test.Record.tags: a list has keys 1 to n without holes"},
      {"pb.encode('test.Record', {tags = {x = 'a'}})",
       "test.Record.tags: a list has keys 1 to n without holes, got key of type string"},
      {"pb.encode('test.Record', {tags = {[1.5] = 'a'}})",
       "a list has keys 1 to n without holes, got key 1.5"},
      {"pb.encode('test.Record', {path = {{x = 'no'}}})",
       "test.common.Point.x: number expected, got string"},
      {"pb.encode('test.Record', {colors = {'RED', 'PINK'}})",
       "test.Record.colors[2]: no value 'PINK'"},
      {"pb.encode('test.Record', {scores = {a = 'x'}})",
       "test.Record.scores (map value): number expected, got string"},
      {"pb.encode('test.Record', {scores = {[1] = 2}})",
       "test.Record.scores (map key): string expected, got number"},
      {"pb.encode('test.Record', {flags = {x = 'y'}})",
       "test.Record.flags (map key): boolean expected, got string"},
      {"pb.encode('test.Record', {places = {[1.5] = {}}})", "(map key): 1.5 is not an integer"},
      {"pb.encode('test.Record', {paints = {[1] = 'MAUVE'}})",
       "test.Record.paints (map value): no value 'MAUVE'"},
      {"pb.encode('test.Record', {coins = 1, item = 'x'})", "of oneof prize are both set"},
      {"local t = {}; t.child = t; pb.encode('test.Record', t)", "nested deeper than 100 tables"},
      {"pb.encode('test.legacy.Player', {level = 1})",
       "pb.encode: test.legacy.Player: missing required fields: name"},
      {"pb.encode('test.legacy.Player', {name = 'a', friend = {}})",
       "missing required fields: friend.name"},
      {"pb.encode('test.legacy.Player', {name = 'a', mode = 5})",
       "test.legacy.Player.mode: no value 5 in enum test.legacy.Mode"},
      {"pb.encode('test.Nope', {})", "pb.encode: unknown message type 'test.Nope'"},
      {"pb.encode('test.common.Color', {})", "unknown message type 'test.common.Color'"},
      {"pb.encode('test.Record', 'x')", "bad argument #2"},
      {"pb.encode(nil, {})", "bad argument #1"},
      {"pb.decode('test.Record', {})", "bad argument #2"},
      {"pb.decode('test.Record', '', 'x')", "bad argument #3"},
      {"pb.option('bogus')", "pb.option: unknown option 'bogus'"},
      {"pb.fields('test.Nope')", "pb.fields: unknown message type 'test.Nope'"},
      {"pb.defaults('test.Nope')", "pb.defaults: unknown message type"},
  });
  // A proto2 string is not checked for UTF-8.
  EXPECT_EQ(Eval("#pb.encode('test.legacy.Player', {name = '\\255'})"), "3");
}

// Malformed input has to end as a Lua error starting with "pb.decode: ", which a script can catch
// with pcall. Fixed cases aim at single rules of the wire format. The generated ones that follow
// use a fixed random seed, so they try the same inputs again on the same Lua build.
TEST_F(PbTest, HostileBytesRaiseADecodeErrorAndNeverCrash) {
  // A tag is the field number times 8 plus the wire type. So 15 is wire type 7, which does not
  // exist, 0 is field number 0, 11 opens a group that never ends, and 12 ends one that never
  // began. Others promise more bytes than follow: '\10\5ab' announces 5 and has 2. In '\10\1\255'
  // the framing is right but the string is not UTF-8. The last case wraps from the inside out,
  // with 14 * 8 + 2 = 114 as the tag of child.
  ExpectErrors({
      {"pb.decode('test.Record', '\\8')", "pb.decode: the bytes are not a valid test.Record"},
      {"pb.decode('test.Record', '\\10\\5ab')", "pb.decode: the bytes are not a valid test.Record"},
      {"pb.decode('test.Record', '\\8' .. ('\\255'):rep(10) .. '\\1')", "pb.decode: "},
      {"pb.decode('test.Record', '\\15')", "pb.decode: "},
      {"pb.decode('test.Record', '\\0')", "pb.decode: "},
      {"pb.decode('test.Record', '\\11')", "pb.decode: "},
      {"pb.decode('test.Record', '\\12')", "pb.decode: "},
      {"pb.decode('test.Record', '\\34\\5\\1')", "pb.decode: "},
      {"pb.decode('test.Record', '\\66\\3\\10\\5a')", "pb.decode: "},
      {"pb.decode('test.Record', '\\18\\2\\8')", "pb.decode: "},
      {"pb.decode('test.Record', '\\10\\1\\255')",
       "pb.decode: the bytes are not a valid test.Record"},
      {"pb.decode('test.Record', ('\\255'):rep(64))", "pb.decode: "},
      {"pb.decode('test.legacy.Player', '')",
       "pb.decode: test.legacy.Player: missing required fields: name"},
      {"pb.decode('test.legacy.Player', '\\10\\1a\\98\\0')",
       "missing required fields: friend.name"},
      // 200 nested messages: beyond the parser's depth limit.
      {R"(local function varint(n) local s = '' repeat local b = n % 128 n = (n - b) / 128
            s = s .. string.char(n > 0 and b + 128 or b) until n == 0 return s end
          local b = '' for i = 1, 200 do b = '\114' .. varint(#b) .. b end
          pb.decode('test.Record', b))",
       "pb.decode: "},
  });
  // Random bytes, every truncation and byte changes of a full message:
  // each decodes or raises "pb.decode: ...".
  Run(R"(
    local function check(s)
      local ok, err = pcall(pb.decode, 'test.Record', s)
      assert(ok or err:find('^pb.decode: '), err)
    end
    math.randomseed(7)
    for i = 1, 400 do
      local t = {}
      for j = 1, math.random(0, 48) do t[j] = string.char(math.random(0, 255)) end
      check(table.concat(t))
    end
    local full = pb.encode('test.Record', {name = 'n', at = {x = 1}, path = {{y = 2}}, packed_ints = {1, 2, 3},
                                           scores = {a = 1}, places = {[5] = {x = 5}}, spot = {x = 9},
                                           child = {tags = {'t'}}, deltas = {-5}, notes = {{text = 'q'}}})
    for n = 0, #full - 1 do check(full:sub(1, n)) end
    for i = 1, #full do
      for _, b in ipairs({0, 1, 127, 128, 255}) do check(full:sub(1, i - 1) .. string.char(b) .. full:sub(i + 1)) end
    end
  )");
}

// Three things are told apart: what pb.defaults returns, what a decode stores in the table, and
// what is merely readable through a metatable.
TEST_F(PbTest, DefaultsAndTheDefaultValueOptions) {
  // The options are cumulative, so the order of the steps counts; decode_default_array, for
  // example, is switched off again before the enum check. `bytes` sets just the name and
  // `rec_bytes` just coins, so any other value seen comes from a default. rawget bypasses the
  // metatable: level reads as 7 but is not stored, while name was on the wire and is.
  Run(R"(
    local d = pb.defaults('test.legacy.Player')
    assert(d.level == 7 and d.mode == 'HARD' and d.motto == 'hi' and d.ratio == 0.5 and d.on == true)
    assert(d.big == '18446744073709551615' and d.neg == '-9007199254740993' and d.name == '' and d.blob == '')
    assert(d.packed == nil and d.friend == nil, 'no defaults for lists and messages')
    local r = pb.defaults('test.Record')
    assert(r.name == '' and r.coins == nil and r.item == nil, 'oneof members have no default')
    assert(pb.defaults('test.Scalars').maybe == nil, 'nor proto3 optional fields')

    -- Initially (auto_default_values): a proto3 message gets its scalars'
    -- defaults, a proto2 one nothing; lists, maps and messages stay absent.
    local bytes = pb.encode('test.legacy.Player', {name = 'ann'})
    local plain = pb.decode('test.legacy.Player', bytes)
    assert(plain.name == 'ann' and plain.level == nil)
    local rec_bytes = pb.encode('test.Record', {coins = 2})
    local rec = pb.decode('test.Record', rec_bytes)
    assert(rec.name == '' and rec.coins == 2 and rec.item == nil and rec.scores == nil and rec.at == nil)

    pb.option('use_default_values')
    local full = pb.decode('test.legacy.Player', bytes)
    assert(full.level == 7 and full.mode == 'HARD' and full.on == true and full.packed == nil and full.friend == nil)
    pb.option('decode_default_array')
    full = pb.decode('test.legacy.Player', bytes)
    assert(#full.packed == 0 and full.friend == nil)
    assert(next(pb.decode('test.Record', rec_bytes).scores) == nil)
    pb.option('no_decode_default_array')
    pb.option('enum_as_value')
    assert(pb.decode('test.legacy.Player', bytes).mode == 2)
    pb.option('enum_as_name')

    pb.option('no_default_values')
    assert(pb.decode('test.legacy.Player', bytes).level == nil)
    assert(pb.decode('test.Record', rec_bytes).name == nil)

    -- The defaults behind a metatable: read through, never stored.
    pb.option('use_default_metatable')
    local meta = pb.decode('test.legacy.Player', bytes)
    assert(meta.level == 7 and rawget(meta, 'level') == nil and rawget(meta, 'name') == 'ann')
    local nested = pb.decode('test.Record', pb.encode('test.Record', {at = {x = 3}}))
    assert(nested.at.y == 0 and rawget(nested.at, 'y') == nil and nested.name == '')

    pb.option('auto_default_values')
    assert(pb.decode('test.Record', rec_bytes).name == '')
  )");
}

// With a table as third argument, decoding writes into it and returns it.
TEST_F(PbTest, DecodeFillsTheTableGiven) {
  // `got == mine` compares identity, so a filled copy would fail. The key `kept` shows that the
  // table is not emptied first, and name shows that a value on the wire replaces an old one.
  Run(R"(
    local mine = {kept = true, name = 'old'}
    local got = pb.decode('test.Record', pb.encode('test.Record', {name = 'new', coins = 3}), mine)
    assert(got == mine and mine.kept and mine.name == 'new' and mine.coins == 3)
  )");
}

// Names go in with or without a leading dot and come out with one. An unknown type or field gives
// nil in the lookups here and does not raise, unlike pb.fields and pb.defaults on an unknown type.
TEST_F(PbTest, IntrospectionDescribesTheLoadedTypes) {
  // The local `all` hides the global schema bytes of that name in this chunk. The helper `field`
  // asks for seven results by index, because results in the middle may be nil and table.concat
  // would stop at them. The parentheses around select cut it to one value, and give nil where
  // there is none. Note what a label says: a packed list is 'packed' and not 'repeated', and the
  // required name of test.legacy.Player is reported as 'optional'.
  Run(R"(
    local function all(...) return table.concat({...}, ',') end
    -- pb.type: the dotted full name, the base name, the kind.
    assert(all(pb.type('test.Record')) == '.test.Record,Record,message')
    assert(all(pb.type('.test.Record')) == '.test.Record,Record,message', 'a leading dot is accepted')
    assert(all(pb.type('test.Record.Note')) == '.test.Record.Note,Note,message')
    assert(all(pb.type('test.common.Color')) == '.test.common.Color,Color,enum')
    assert(select(3, pb.type('test.Record.ScoresEntry')) == 'map')
    assert(pb.type('test.Nope') == nil)

    local seen = {}
    for name, basename, kind in pb.types() do seen[name] = basename .. ':' .. kind end
    assert(seen['.test.Record'] == 'Record:message' and seen['.test.Record.Note'] == 'Note:message')
    assert(seen['.test.common.Color'] == 'Color:enum' and seen['.test.legacy.Mode'] == 'Mode:enum')
    assert(seen['.test.Record.ScoresEntry'] == nil, 'map entries are not listed')

    -- pb.field: name, number, type, default, label, oneof name and index.
    local function field(...)
      local t = {}
      for i = 1, 7 do t[i] = tostring((select(i, pb.field(...)))) end
      return table.concat(t, ',')
    end
    assert(field('test.Record', 'scores') == 'scores,8,.test.Record.ScoresEntry,nil,repeated,nil,nil')
    assert(field('test.Record', 3) == 'path,3,.test.common.Point,nil,repeated,nil,nil')
    assert(field('test.Record', 'coins') == 'coins,11,int32,nil,optional,prize,0')
    assert(field('test.Record', 'name') == 'name,1,string,nil,optional,nil,nil')
    assert(field('test.Record', 'packed_ints') == 'packed_ints,4,int32,nil,packed,nil,nil')
    assert(field('test.Record', 'unpacked_ints') == 'unpacked_ints,5,int32,nil,repeated,nil,nil')
    assert(field('test.Record', 'colors') == 'colors,7,.test.common.Color,nil,packed,nil,nil')
    assert(field('test.legacy.Player', 'level') == 'level,2,int32,7,optional,nil,nil')
    assert(field('test.legacy.Player', 'name') == 'name,1,string,nil,optional,nil,nil')
    assert(select(4, pb.field('test.legacy.Player', 'mode')) == 'HARD')
    assert(select(3, pb.field('test.Scalars', 'f_sint64')) == 'sint64')
    assert(pb.field('test.Record', 'nope') == nil and pb.field('test.Record', 99) == nil)
    assert(pb.field('test.Nope', 'x') == nil)

    local names = {}
    for name, number, type in pb.fields('test.common.Point') do
      names[#names + 1] = name .. '=' .. number .. ':' .. type
    end
    assert(table.concat(names, ',') == 'x=1:int32,y=2:int32', table.concat(names, ','))
    for name, number, type, default, label in pb.fields('test.legacy.Player') do
      assert(label == select(5, pb.field('test.legacy.Player', name)))
      assert(default == select(4, pb.field('test.legacy.Player', name)))
    end

    assert(pb.enum('test.common.Color', 'GREEN') == 2 and pb.enum('test.common.Color', 3) == 'BLUE')
    assert(pb.enum('test.common.Color', 'PINK') == nil and pb.enum('test.common.Color', 9) == nil)
    assert(pb.enum('test.Nope', 1) == nil)

    assert(pb.tohex('\0\10\255') == '00 0a ff' and pb.tohex('') == '')
  )");
}

// Clearing by name works on one type and what is nested in it, and it is refused while another
// type still refers to the type.
TEST_F(PbTest, ClearForgetsTypesAndLoadingAgainBringsThemBack) {
  // This has to run while test.Record is loaded, since that message has fields of type Point. The
  // script that follows then checks that the refusal removed nothing.
  ExpectErrors({{"pb.clear('test.common.Point')", "pb.clear: test.common.Point is still used"}});
  // A second clear of the same name returns false and does not raise. Loading `all` after a
  // partial clear must bring the missing type back, even though the rest of that file is still
  // present. `pb.types()()` calls the fresh iterator once, and nil at once means that no type is
  // left.
  Run(R"(
    assert(pb.type('test.common.Point'), 'a refused clear changes nothing')
    assert(pb.clear('test.Record') == true)
    assert(pb.type('test.Record') == nil and pb.type('test.Record.Note') == nil)
    assert(pb.clear('test.Record') == false)
    assert(pb.type('test.Scalars'), 'the rest of its file stays')
    assert(not pcall(pb.encode, 'test.Record', {}))
    assert(pb.load(all))
    assert(pb.type('test.Record'))
    pb.clear()
    assert(pb.types()() == nil)
    assert(pb.load(all) and pb.type('test.Record'))
  )");
}

// newproxy(true) makes a userdata with a metatable of its own, which is how a Lua 5.1 script gets
// a __gc hook, since tables have none there. `litter` drops such objects just before a call, so
// that a collection during the call may clear and reload the pool. The 300 tags, scores and points
// make the calls allocate enough for that. The final assert on `reloads` guards the test itself:
// with no finalizer run, it would have proved nothing.
TEST_F(PbTest, AFinalizerThatReloadsTheSchemaMidCallIsHarmless) {
  // Allocations during a call run finalizers, which may replace the pool the
  // call is using.
  Run(R"(
    local reloads = 0
    local function litter(n)
      for i = 1, n do
        local p = newproxy(true)
        getmetatable(p).__gc = function() pb.clear(); assert(pb.load(all)); reloads = reloads + 1 end
      end
    end
    local r = {tags = {}, scores = {}, path = {}}
    for i = 1, 300 do r.tags[i] = 'tag' .. i; r.scores['k' .. i] = i; r.path[i] = {x = i} end
    local bytes = pb.encode('test.Record', r)
    for round = 1, 8 do
      litter(15)
      local t = pb.decode('test.Record', bytes)
      assert(#t.tags == 300 and t.scores.k300 == 300 and t.path[300].x == 300)
      litter(15)
      assert(pb.encode('test.Record', t) == bytes)
      litter(15)
      local n = 0
      for name, f in pb.fields('test.Record') do n = n + 1 end
      assert(n > 10)
    end
    collectgarbage()
    assert(reloads > 0)
  )");
}

// The loaded types belong to the Lua state and not to the table that require returns.
TEST_F(PbTest, OneSchemaPerStateAcrossRequires) {
  // Removing the entry from package.loaded makes require open the library again. The inequality
  // shows that a new table was really made, and the lookup shows that it sees the types loaded
  // through the old one.
  Run(R"(
    package.loaded.pb = nil
    local again = require 'pb'
    assert(again ~= pb and again.type('test.Record'), 'the schema outlives the module table')
  )");
}

// pb.buffer writes the wire format letter by letter, as libprotobuf does.
TEST_F(PbTest, BufferPacksEveryLetterAsTheWireFormatHasIt) {
  // The module is kept in a global because the Eval calls below are separate chunks and could not
  // see a local.
  Run("buffer = require 'pb.buffer'");
  // `pack` is pasted between the parentheses of a call, so it holds the format string and its
  // values as Lua source.
  struct Case {
    const char* pack;  // the arguments of b:pack
    const char* hex;   // what b:tohex() gives
  };
  // Some rows worked out: 300 is 2 * 128 + 44, so the low seven bits come first as 44 + 128 =
  // 0xac, then 02. 'i' takes 4294967295 as the 32-bit pattern of -1 and extends the sign to ten
  // bytes, while 'u' keeps it unsigned in five. 'j' and 'J' are zigzag: -1 becomes 1, 1 becomes 2,
  // -2 becomes 3. Fixed-width letters are little-endian, and 'f' turns 1e300 into infinity.
  const Case cases[] = {
      {"'v', 1", "01"},
      {"'v', 300", "ac 02"},
      {"'i', -1", "ff ff ff ff ff ff ff ff ff 01"},
      {"'i', 4294967295", "ff ff ff ff ff ff ff ff ff 01"},
      {"'u', 4294967295", "ff ff ff ff 0f"},
      {"'j', -1", "01"},
      {"'j', 1", "02"},
      {"'J', -2", "03"},
      {"'J', '-9223372036854775808'", "ff ff ff ff ff ff ff ff ff 01"},
      {"'I', '#-2'", "fe ff ff ff ff ff ff ff ff 01"},
      {"'U', '18446744073709551615'", "ff ff ff ff ff ff ff ff ff 01"},
      {"'d', 1", "01 00 00 00"},
      {"'x', 4294967295", "ff ff ff ff"},
      {"'y', -2", "fe ff ff ff"},
      {"'q', 1", "01 00 00 00 00 00 00 00"},
      {"'X', '#0xfffffffffffffffe'", "fe ff ff ff ff ff ff ff"},
      {"'Y', -1", "ff ff ff ff ff ff ff ff"},
      {"'f', 1", "00 00 80 3f"},
      {"'f', 1e300", "00 00 80 7f"},
      {"'f', -1e300", "00 00 80 ff"},
      {"'F', -2", "00 00 00 00 00 00 00 c0"},
      {"'b', true", "01"},
      {"'b', false", "00"},
      {"'s', 'ab'", "02 61 62"},
      {"'c', 'ab'", "61 62"},
      {"'v v', 1, 2", "01 02"},
      {"'(vv)', 1, 2", "02 01 02"},
      {"'v((v)c)', 18, 1, 'xy'", "12 04 01 01 78 79"},
      {"'vv#', 7, 1, 2", "07 01 01"},
      {"'vv#', 7, 1, -1", "07 01 01"},
      {"'vv#', 7, 1, 1", "02 07 01"},
  };
  // In the rows with brackets, a closed pair is preceded by its length: 'v((v)c)' writes 01 01 for
  // the inner pair, adds 78 79 and puts 04 in front of these four bytes. '#' inserts the length of
  // what lies from a position to the end. With 7 and 1 in the buffer, position 2 or -1 covers one
  // byte and gives 07 01 01, and position 1 covers both and gives 02 07 01.
  for (const Case& c : cases) {
    // The trace names the row, as the failure itself shows just two hex strings.
    SCOPED_TRACE(c.pack);
    EXPECT_EQ(Eval(std::string("buffer.new():pack(") + c.pack + "):tohex()"), c.hex);
  }
  // Messages built by hand are the bytes pb.encode gives.
  Run(R"(
    local b = buffer.new():pack('vivi', 8, 1, 16, -1)
    assert(b:result() == pb.encode('test.common.Point', {x = 1, y = -1}), b:tohex())
    b = buffer.new():pack('vs v(vivi)', 10, 'n', 18, 8, 3, 16, 4)
    assert(b:result() == pb.encode('test.Record', {name = 'n', at = {x = 3, y = 4}}), b:tohex())
  )");
}

// pb.slice reads the wire format back: every letter, the cursor letters,
// nested views and the 64-bit forms of pb.option.
TEST_F(PbTest, SliceReadsMessagesPieceByPiece) {
  // The length 13 after the first enter is 2 bytes for x = 3 plus a tag and a ten-byte varint for
  // the negative y. Entering reads the length prefix and narrows the view; leaving goes back with
  // the outer cursor behind the value, which is why 26, the tag of field 3, comes next. In
  // 'v@*v+v' the cursor is at 2 after the first read, is set to 1, reads again, moves one further
  // to 3 and reads the 3. The positions that level(2) gives count in the whole data: 'cd' is at 3
  // to 4 of 'abcdef'.
  Run(R"(
    slice = require 'pb.slice'
    buffer = require 'pb.buffer'
    local s = slice.new(pb.encode('test.Record', {name = 'n', at = {x = 3, y = -4}, path = {{x = 1}}}))
    assert(s:level() == 1)
    assert(s:unpack('v') == 10 and s:unpack('s') == 'n')
    assert(s:unpack('v') == 18)
    assert(s:enter() == s and s:level() == 2 and #s == 13)
    local t1, x, t2, y = s:unpack('vivi')
    assert(t1 == 8 and x == 3 and t2 == 16 and y == -4)
    assert(#s == 0)
    local again, level = s:leave()
    assert(again == s and level == 1)
    assert(s:unpack('v') == 26, 'the outer cursor is after the entered value')
    assert(pb.decode('test.common.Point', s:enter()).x == 1, 'a slice decodes what is left of its view')
    s:leave()
    assert(#s == 0 and s:result() == '')

    -- Every letter reads back what it packed.
    local values = {v = 300, d = 4294967295, q = 12, x = 1, y = -2, X = 2, Y = -3, i = -5,
                    u = 4294967295, j = -6, I = -7, J = -8, U = 9, b = true, f = 0.5, F = -1.25,
                    s = 'bytes'}
    for letter, value in pairs(values) do
      local got = slice.new(buffer.new():pack(letter, value)):unpack(letter)
      assert(got == value, letter .. ': ' .. tostring(got))
    end
    assert(slice.new('abc'):unpack('c', 2) == 'ab')

    -- 64-bit values beyond 2^53 are lossless strings, or what pb.option asks.
    local big = buffer.new():pack('UYq', '18446744073709551615', '-9007199254740993', 2^53)
    local u, y, q = slice.new(big):unpack('UYq')
    assert(u == '18446744073709551615' and y == '-9007199254740993' and q == 2^53)
    pb.option 'int64_as_string'
    assert(slice.new(big):unpack('U') == '#18446744073709551615')
    pb.option 'int64_as_hexstring'
    assert(slice.new(big):unpack('U') == '#0xffffffffffffffff')
    pb.option 'int64_as_exact'

    -- The cursor: '@' gives it, '*' sets it, '+' moves it.
    local a, at, b, c = slice.new('\1\2\3'):unpack('v@*v+v', 1, 1)
    assert(a == 1 and at == 2 and b == 1 and c == 3)

    -- Views of part of the bytes, and their positions in the data.
    local part = slice.new('abcdef', 2, -2)
    assert(part:result() == 'bcde' and part:result(2, 3) == 'cd' and #part == 4)
    part:enter(2, 3)
    assert(part:result() == 'cd' and part:level() == 2)
    local pos, first, last = part:level(2)
    assert(pos == 3 and first == 3 and last == 4)
    assert(part:level(3) == nil)
    assert(select(2, part:leave(5)) == 1, 'leaving stops at the first view')
    assert(part:reset('xyz', 3) == part and part:result() == 'z')
    part:delete()
    assert(#part == 0)
    assert(tostring(part):match('^pb.Slice: ') and tostring(buffer.new()):match('^pb.Buffer: '))
    assert(slice.unpack(slice.new('\5'), 'v') == 5, 'the methods are the module functions too')
  )");
}

// Buffers, slices and strings can stand in for one another as a source of bytes, so messages can
// be streamed without turning each step into a string.
TEST_F(PbTest, BuffersJoinTheirDataAndTakeEncodedMessages) {
  // The slice of 'xgh' from position 2 adds 'gh', which shows that its view is copied and not the
  // whole string behind it. The stream check ends as 08 05 from pb.encode, then the length 02 and
  // the message 10 06. In the reading loop each enter must be matched by a leave: the decode uses
  // the inner view, and leave returns to the outer one, whose length reaches 0 after the last
  // message.
  Run(R"(
    buffer = require 'pb.buffer'
    slice = require 'pb.slice'
    local b = buffer.new('abc', 'de', buffer.new('f'), slice.new('xgh', 2))
    assert(#b == 8 and b:result() == 'abcdefgh' and b:result(2, -2) == 'bcdefg')
    assert(b:tohex(1, 2) == '61 62' and b:tohex(9) == '')
    assert(b:reset('z') == b and b:result() == 'z')
    b:delete()
    assert(#b == 0)
    -- pb.encode appends to a buffer; pb.decode reads one.
    local stream = buffer.new()
    assert(pb.encode('test.common.Point', {x = 5}, stream) == stream)
    assert(pb.decode('test.common.Point', stream).x == 5)
    stream:pack('s', pb.encode('test.common.Point', {y = 6}))
    assert(stream:tohex() == '08 05 02 10 06', stream:tohex())
    -- A stream of length-delimited messages, read back one by one.
    local points, b = {{x = 1}, {y = 2}, {x = -3, y = 4}}, buffer.new()
    for _, p in ipairs(points) do b:pack('s', pb.encode('test.common.Point', p)) end
    local s, got = slice.new(b), {}
    while #s > 0 do got[#got + 1] = pb.decode('test.common.Point', s:enter()); s:leave() end
    assert(#got == 3 and got[1].x == 1 and got[2].y == 2 and got[3].x == -3 and got[3].y == 4)
  )");
}

// The script accepts two outcomes for a round. Either the call reads 1500 strings from the data it
// began with, or a finalizer had already run before it, and the one-byte slice gives a proper
// "pb.slice:" error. pcall adds its own first result, hence 1501 entries. The last is '1500'
// without padding, as 1500 % 50 is 0. The final assert makes sure that some finalizers ran.
TEST_F(PbTest, AFinalizerThatResetsASliceOrBufferMidCallIsHarmless) {
  // Every string a call pushes may run finalizers, which may reset the very
  // slice or buffer the call is reading.
  Run(R"(
    local slice, buffer = require 'pb.slice', require 'pb.buffer'
    local b = buffer.new()
    for i = 1, 2000 do b:pack('s', ('x'):rep(i % 50) .. i) end
    local bytes = b:result()
    local s = slice.new(bytes)
    local resets = 0
    local function litter(n)
      for i = 1, n do
        local p = newproxy(true)
        getmetatable(p).__gc = function() s:reset('\1'); b:reset('\2'); resets = resets + 1 end
      end
    end
    for round = 1, 60 do
      s:reset(bytes)
      b:reset(bytes)
      litter(200)
      -- A reset before the call makes it fail cleanly; one during it leaves
      -- the call reading the data it started with.
      local got = {pcall(s.unpack, s, ('s'):rep(1500))}
      assert(got[1] and #got == 1501 and got[1501] == '1500' or tostring(got[2]):find('pb.slice:'),
             tostring(got[2]))
      litter(20)
      assert(#b:result() >= 1)
      litter(20)
      s:reset(bytes)
      assert(#s:result() == #bytes)
    end
    collectgarbage()
    assert(resets > 0)
  )");
}

// Reading past a view, a malformed format and an unsuitable value raise an error that starts with
// the module's name.
TEST_F(PbTest, WireErrorsRaiseAndARefusedPackChangesNothing) {
  // Both modules are globals here, as each error case runs as a chunk of its own.
  Run("slice = require 'pb.slice'; buffer = require 'pb.buffer'");
  // Argument numbers count the object as #1 and the format as #2, so the first value is #3. '\128'
  // has the continuation bit set with no byte after it, and eleven bytes of 255 go on past the ten
  // that a 64-bit varint may take. 2^32 for 'u' is a whole number but one above the largest, and
  // the string given to 'U' is one above 2^64 - 1.
  ExpectErrors({
      {"slice.new('\\1\\2'):unpack('d')", "pb.slice: 4 bytes wanted, 2 left in the view"},
      {"slice.new(('\\255'):rep(11)):unpack('v')", "pb.slice: a varint is longer than 10 bytes"},
      {"slice.new('\\128'):unpack('v')", "pb.slice: a varint runs past the view"},
      {"slice.new('\\5ab'):unpack('s')", "pb.slice: 5 bytes wanted, 2 left in the view"},
      {"slice.new('\\5ab'):enter()", "pb.slice: 5 bytes wanted, 2 left in the view"},
      {"slice.new('ab'):unpack('c', 3)", "pb.slice: 3 bytes wanted, 2 left in the view"},
      {"slice.new('ab'):unpack('c')", "pb.slice: 'c' wants a number as argument #3"},
      {"slice.new('ab'):unpack('*', 4)", "pb.slice: position 4 is outside the view"},
      {"slice.new('ab'):unpack('z')", "pb.slice: invalid format letter 'z'"},
      {"slice.new({})", "pb.slice: argument #1 is not a string, slice or buffer"},
      {"buffer.new():pack('v)', 1)", "pb.buffer: ')' without its '('"},
      {"buffer.new():pack('(v', 1)", "pb.buffer: '(' without its ')'"},
      {"buffer.new():pack('i', 1.5)", "pb.buffer: 'i' wants a whole number in its range"},
      {"buffer.new():pack('u', 2^32)", "pb.buffer: 'u' wants a whole number in its range"},
      {"buffer.new():pack('v', 'abc')", "pb.buffer: 'v' wants a 64-bit number or string"},
      {"buffer.new():pack('U', '18446744073709551616')", "pb.buffer: 'U' wants a 64-bit"},
      {"buffer.new():pack('X', '#0xg')", "pb.buffer: 'X' wants hex digits after"},
      {"buffer.new():pack('f', 'x')", "pb.buffer: 'f' wants a number as argument #3"},
      {"buffer.new():pack('s', {})", "pb.buffer: 's' wants a string as argument #3"},
      {"buffer.new():pack('#', 2)", "pb.buffer: position 2 is outside the buffer"},
      {"buffer.new():pack('?')", "pb.buffer: invalid format letter '?'"},
      {"pb.encode('test.common.Point', {}, {})", "pb.encode: argument #3 is not a buffer"},
      {"pb.decode('test.common.Point', {})", "bad argument #2 to 'decode'"},
  });
  // In both refused packs the bad value comes after letters that were already processed, so the
  // buffer has to return to 'x' and not keep the first bytes. In the loop, cut 0 is an empty view,
  // and the extra 3 serves as the count for 'c'. The pcall results are ignored because either
  // outcome is fine there; what counts is that the process survives each read.
  Run(R"(
    local b = buffer.new('x')
    assert(not pcall(b.pack, b, 'vv', 1, 'bad'))
    assert(not pcall(b.pack, b, 'v#v', 1, 1, 'bad'))
    assert(b:result() == 'x', b:tohex())
    -- Every letter and a nested read on every cut of a message: values or
    -- errors, never anything worse.
    local bytes = pb.encode('test.Record', {name = 'n', at = {x = 3, y = -4}, path = {{x = 1}}})
    for cut = 0, #bytes do
      for letter in ('vdqsbfFijuxyIJUXYc@'):gmatch('.') do
        local s = slice.new(bytes, 1, cut)
        pcall(s.unpack, s, letter .. letter, 3)
        pcall(function() s:enter(); s:unpack('vv'); s:leave() end)
      end
    end
  )");
}

}  // namespace
