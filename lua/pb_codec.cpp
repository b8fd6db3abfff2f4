/*
 * Converts between Lua tables and protobuf messages through descriptors and reflection, so it
 * needs no generated message classes. Encoding walks the Lua table, looks up a field for each
 * string key, checks the value and sets or appends it; a value that does not fit throws PbError
 * with the place. Decoding stores the set fields of a message in the target table, then adds
 * defaults and empty lists as the options ask. Both recurse into submessages and pass container
 * tables by absolute stack index, because pushes shift relative ones. The 64-bit texts that Push64
 * writes are read back by FromDigits.
 */
#include "lua/pb_codec.h"

#include <google/protobuf/stubs/common.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lua {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

namespace {

// libprotobuf's own parse limit: deeper messages would not decode again.
constexpr int kMaxDepth = 100;
// Exact bounds for range checks on doubles. INT64_MAX and UINT64_MAX have no exact double and
// would round up to these very values, so the checks must use `>=` against 2^63 and 2^64.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

std::string TypeOf(lua_State* L, int index) { return lua_typename(L, lua_type(L, index)); }

// 17 significant digits tell any two doubles apart, so an error message shows the value that was
// really rejected.
std::string NumberText(double n) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", n);
  return text;
}

// proto2 enums accept only their declared numbers; proto3 enums are open and keep unknown ones.
// The file that declares the enum decides, not the one that uses it.
bool IsClosed(const gp::EnumDescriptor* type) {
  return type->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO2;
}

class Encoder {
 public:
  explicit Encoder(lua_State* L) : L(L) {}

  // Copies the table at absolute index `t` into `message`. `depth` is 1 for the outermost table,
  // so level 100 still passes and level 101 fails; this is also what ends the recursion on a table
  // that contains itself.
  void Message(int t, gp::Message& message, int depth) {
    const gp::Descriptor* type = message.GetDescriptor();
    if (depth > kMaxDepth)
      Fail(type->full_name(), "nested deeper than 100 tables (a table that contains itself?)");
    // Lua guarantees only a limited number of free slots, so each level reserves room for its own
    // key and value, those of a nested map or list loop, and temporaries.
    if (lua_checkstack(L, 8) == 0) Fail(type->full_name(), "out of Lua stack");
    std::vector<const FD*> oneof_members;
    lua_pushnil(L);
    while (lua_next(L, t) != 0) {
      // Keys the message does not have (other data of the script's own
      // table) are skipped.
      const FD* field = nullptr;
      // The type is tested before lua_tolstring because that call would turn a number key into a
      // string in place, and lua_next would then lose its position.
      if (lua_type(L, -2) == LUA_TSTRING) {
        size_t len = 0;
        const char* key = lua_tolstring(L, -2, &len);
        field = type->FindFieldByName(std::string(key, len));
      }
      if (field == nullptr) {
        lua_pop(L, 1);
        continue;
      }
      // Setting one oneof member clears the others, and lua_next has no fixed order, so with two
      // members set the survivor would be arbitrary; hence the error. A proto3 "optional" field
      // has only a synthetic oneof, which real_containing_oneof leaves out.
      if (const gp::OneofDescriptor* oneof = field->real_containing_oneof()) {
        for (const FD* other : oneof_members) {
          if (other->containing_oneof() == oneof) {
            Fail(type->full_name(), "fields " + other->name() + " and " + field->name() +
                                        " of oneof " + oneof->name() + " are both set");
          }
        }
        oneof_members.push_back(field);
      }
      Field(lua_gettop(L), message, field, depth);
      // Drops the value but keeps the key, which lua_next needs to find the next entry.
      lua_pop(L, 1);
    }
  }

 private:
  // The exception leaves from inside the lua_next loops, so their keys and values are still on the
  // Lua stack; nothing here restores the top.
  [[noreturn]] static void Fail(const std::string& where, const std::string& what) {
    throw PbError("pb.encode: " + where + ": " + what);
  }
  [[noreturn]] void WrongType(const std::string& where, int v, const char* expected) {
    Fail(where, std::string(expected) + " expected, got " + TypeOf(L, v));
  }

  // Maps are tested first because protobuf also reports a map field as repeated.
  void Field(int v, gp::Message& message, const FD* field, int depth) {
    if (field->is_map()) {
      Map(v, message, field, depth);
    } else if (field->is_repeated()) {
      List(v, message, field, depth);
    } else {
      Put(v, message, field, false, depth, field->full_name());
    }
  }

  // Reflection shows a map field as a repeated list of entry messages with a key and a value
  // field, so each Lua pair becomes one added entry. The entry counts as a nesting level of its
  // own: a message held in a map at depth 3 is encoded at depth 5.
  void Map(int v, gp::Message& message, const FD* field, int depth) {
    if (lua_type(L, v) != LUA_TTABLE) WrongType(field->full_name(), v, "table");
    const gp::Descriptor* entry_type = field->message_type();
    const FD* key = entry_type->map_key();
    const FD* value = entry_type->map_value();
    lua_pushnil(L);
    while (lua_next(L, v) != 0) {
      gp::Message* entry = message.GetReflection()->AddMessage(&message, field);
      // The key sits just below the value. Put checks Lua types without converting in place, so
      // the key stays valid for lua_next. Map keys follow the rules of ordinary fields: a bool key
      // must be a Lua boolean, and a 64-bit key may be a digit string.
      Put(lua_gettop(L) - 1, *entry, key, false, depth + 1, field->full_name() + " (map key)");
      Put(lua_gettop(L), *entry, value, false, depth + 1, field->full_name() + " (map value)");
      lua_pop(L, 1);
    }
  }

  // Accepts a table only if its keys are exactly 1 to n. Each key must be a whole number in that
  // range, and since table keys are distinct, counting n of them proves there is no hole. For {1,
  // 2, nil, 4} the length may come out as 4 or 2: with 4 just three keys are counted, with 2 the
  // key 4 is out of range. An empty table passes and adds nothing.
  void List(int v, gp::Message& message, const FD* field, int depth) {
    if (lua_type(L, v) != LUA_TTABLE) WrongType(field->full_name(), v, "table (a list)");
    const size_t n = lua_objlen(L, v);
    size_t keys = 0;
    lua_pushnil(L);
    while (lua_next(L, v) != 0) {
      // A key that is not a number becomes 0, which fails the range test below and is then
      // reported by its type.
      const double k = lua_type(L, -2) == LUA_TNUMBER ? lua_tonumber(L, -2) : 0;
      if (k < 1 || k > static_cast<double>(n) || k != std::floor(k)) {
        Fail(field->full_name(),
             "a list has keys 1 to n without holes, got key " +
                 (lua_type(L, -2) == LUA_TNUMBER ? NumberText(k) : "of type " + TypeOf(L, -2)));
      }
      ++keys;
      lua_pop(L, 1);
    }
    if (keys != n) Fail(field->full_name(), "a list has keys 1 to n without holes");
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, v, static_cast<int>(i));
      Put(lua_gettop(L), message, field, true, depth,
          field->full_name() + "[" + std::to_string(i) + "]");
      lua_pop(L, 1);
    }
  }

  // A whole number for an integer field, range-checked by the caller.
  double Whole(const std::string& where, int v) {
    // Infinities and NaN are refused here, so the callers' comparisons and casts only see finite
    // whole numbers.
    const double n = lua_tonumber(L, v);
    if (!std::isfinite(n) || n != std::floor(n)) Fail(where, NumberText(n) + " is not an integer");
    return n;
  }

  // Reads a signed integer within `lo` to `hi`. With `digits`, which Put sets for 64-bit fields, a
  // string is accepted too, since a Lua number is a double and cannot hold every 64-bit value.
  int64_t Signed(const std::string& where, int v, const FD* field, int64_t lo, int64_t hi,
                 bool digits) {
    int64_t x = 0;
    if (lua_type(L, v) == LUA_TNUMBER) {
      const double n = Whole(where, v);
      // Must come before the cast, which is undefined for a double outside the int64 range. The
      // narrower limits are checked afterwards: 3000000000 for an int32 field passes here and
      // fails against `hi`.
      if (n < -kTwo63 || n >= kTwo63)
        Fail(where, NumberText(n) + " does not fit " + field->type_name());
      x = static_cast<int64_t>(n);
    } else if (digits && lua_type(L, v) == LUA_TSTRING) {
      x = FromDigits<int64_t>(where, v, field);
    } else {
      WrongType(where, v, digits ? "number or string of decimal digits" : "number");
    }
    if (x < lo || x > hi) Fail(where, std::to_string(x) + " does not fit " + field->type_name());
    return x;
  }

  uint64_t Unsigned(const std::string& where, int v, const FD* field, uint64_t hi, bool digits) {
    uint64_t x = 0;
    if (lua_type(L, v) == LUA_TNUMBER) {
      const double n = Whole(where, v);
      // The cast to uint64_t is undefined for negative or too large doubles, so the range is
      // tested on the double first.
      if (n < 0 || n >= kTwo64) Fail(where, NumberText(n) + " does not fit " + field->type_name());
      x = static_cast<uint64_t>(n);
    } else if (digits && lua_type(L, v) == LUA_TSTRING) {
      x = FromDigits<uint64_t>(where, v, field);
    } else {
      WrongType(where, v, digits ? "number or string of decimal digits" : "number");
    }
    if (x > hi) Fail(where, std::to_string(x) + " does not fit " + field->type_name());
    return x;
  }

  // Parses a decimal string, with or without a leading "#", or the "#0x" form. "0x10" without the
  // "#" is refused, because it is then read as decimal. `shown` keeps the full text for messages,
  // as `text` moves past the "#".
  template <class Int>
  Int FromDigits(const std::string& where, int v, const FD* field) {
    size_t len = 0;
    const char* text = lua_tolstring(L, v, &len);
    const std::string shown(text, len);
    // The "#" forms the 64-bit string options decode to: "#" and decimal
    // digits, or "#0x" and the hex digits of the 64-bit pattern.
    if (len > 0 && text[0] == '#') {
      ++text;
      --len;
      if (len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t bits = 0;
        // from_chars takes no "0x" prefix, so parsing starts behind it. Trailing characters and
        // patterns wider than 64 bits both end in the error.
        auto [end, error] = std::from_chars(text + 2, text + len, bits, 16);
        if (error != std::errc() || end != text + len)
          Fail(where, "'" + shown + "' is not a string of hex digits");
        // The digits are the bit pattern, not a magnitude: "#0xffffffff7fffffff" gives -2147483649
        // for an int64.
        return static_cast<Int>(bits);
      }
    }
    const char* digits = (len > 0 && text[0] == '-') ? text + 1 : text;
    // False when there are no digits at all, so "", "-" and "#" are refused before parsing.
    bool only_digits = digits != text + len;
    for (const char* c = digits; c != text + len; ++c)
      only_digits = only_digits && *c >= '0' && *c <= '9';
    if (!only_digits) Fail(where, "'" + shown + "' is not a string of decimal digits");
    Int x = 0;
    // The text is known to be digits with an optional minus, so a failure here means range. "-5"
    // for a uint64 also ends here, because from_chars accepts no minus for unsigned types.
    auto [end, error] = std::from_chars(text, text + len, x);
    if (error != std::errc() || end != text + len)
      Fail(where, shown + " does not fit " + field->type_name());
    return x;
  }

  // Accepts a declared name or a whole int32 number. An undeclared number is an error for a closed
  // enum and is kept for an open one.
  int EnumNumber(const std::string& where, int v, const FD* field) {
    const gp::EnumDescriptor* type = field->enum_type();
    if (lua_type(L, v) == LUA_TSTRING) {
      size_t len = 0;
      const char* name = lua_tolstring(L, v, &len);
      const gp::EnumValueDescriptor* value = type->FindValueByName(std::string(name, len));
      if (value == nullptr)
        Fail(where, "no value '" + std::string(name, len) + "' in enum " + type->full_name());
      return value->number();
    }
    if (lua_type(L, v) != LUA_TNUMBER) WrongType(where, v, "enum name or number");
    const double n = Whole(where, v);
    if (n < INT32_MIN || n > INT32_MAX)
      Fail(where, NumberText(n) + " does not fit enum " + type->full_name());
    const int number = static_cast<int>(n);
    if (IsClosed(type) && type->FindValueByNumber(number) == nullptr) {
      Fail(where, "no value " + std::to_string(number) + " in enum " + type->full_name());
    }
    return number;
  }

  // Returns the bytes by length, so embedded zeros survive. Only proto3 `string` fields are
  // checked for UTF-8; `bytes` and proto2 strings pass as they are. A Lua number is not converted
  // to text.
  std::string Text(const std::string& where, int v, const FD* field) {
    if (lua_type(L, v) != LUA_TSTRING) WrongType(where, v, "string");
    size_t len = 0;
    const char* s = lua_tolstring(L, v, &len);
    if (field->type() == FD::TYPE_STRING &&
        field->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO3 &&
        (len > INT32_MAX || !gp::internal::IsStructurallyValidUTF8(s, static_cast<int>(len)))) {
      Fail(where, "string is not valid UTF-8 (use bytes for binary data)");
    }
    return std::string(s, len);
  }

  // Sets (or with `add`, appends) one value of `field`.
  void Put(int v, gp::Message& m, const FD* field, bool add, int depth, const std::string& where) {
    const gp::Reflection* r = m.GetReflection();
    switch (field->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        const auto x = static_cast<int32_t>(Signed(where, v, field, INT32_MIN, INT32_MAX, false));
        add ? r->AddInt32(&m, field, x) : r->SetInt32(&m, field, x);
        break;
      }
      case FD::CPPTYPE_INT64: {
        const int64_t x = Signed(where, v, field, INT64_MIN, INT64_MAX, true);
        add ? r->AddInt64(&m, field, x) : r->SetInt64(&m, field, x);
        break;
      }
      case FD::CPPTYPE_UINT32: {
        const auto x = static_cast<uint32_t>(Unsigned(where, v, field, UINT32_MAX, false));
        add ? r->AddUInt32(&m, field, x) : r->SetUInt32(&m, field, x);
        break;
      }
      case FD::CPPTYPE_UINT64: {
        const uint64_t x = Unsigned(where, v, field, UINT64_MAX, true);
        add ? r->AddUInt64(&m, field, x) : r->SetUInt64(&m, field, x);
        break;
      }
      case FD::CPPTYPE_DOUBLE: {
        if (lua_type(L, v) != LUA_TNUMBER) WrongType(where, v, "number");
        const double x = lua_tonumber(L, v);
        add ? r->AddDouble(&m, field, x) : r->SetDouble(&m, field, x);
        break;
      }
      case FD::CPPTYPE_FLOAT: {
        if (lua_type(L, v) != LUA_TNUMBER) WrongType(where, v, "number");
        const double n = lua_tonumber(L, v);
        // Casting a finite double beyond the float range is undefined, so 1e39 is refused, while
        // infinity and NaN pass through. Precision may still be lost in the cast.
        if (std::isfinite(n) && std::fabs(n) > FLT_MAX)
          Fail(where, NumberText(n) + " does not fit float");
        const auto x = static_cast<float>(n);
        add ? r->AddFloat(&m, field, x) : r->SetFloat(&m, field, x);
        break;
      }
      case FD::CPPTYPE_BOOL: {
        if (lua_type(L, v) != LUA_TBOOLEAN) WrongType(where, v, "boolean");
        const bool x = lua_toboolean(L, v) != 0;
        add ? r->AddBool(&m, field, x) : r->SetBool(&m, field, x);
        break;
      }
      case FD::CPPTYPE_STRING: {
        std::string x = Text(where, v, field);
        add ? r->AddString(&m, field, std::move(x)) : r->SetString(&m, field, std::move(x));
        break;
      }
      case FD::CPPTYPE_ENUM: {
        const int x = EnumNumber(where, v, field);
        add ? r->AddEnumValue(&m, field, x) : r->SetEnumValue(&m, field, x);
        break;
      }
      case FD::CPPTYPE_MESSAGE: {
        if (lua_type(L, v) != LUA_TTABLE) WrongType(where, v, "table");
        // The submessage is created before its fields are read, so an empty table still marks the
        // field as present.
        gp::Message* sub = add ? r->AddMessage(&m, field) : r->MutableMessage(&m, field);
        Message(v, *sub, depth + 1);
        break;
      }
    }
  }

  lua_State* L;
};

// A new table of the default of every field of `type` that has one.
// A decoded 64-bit value in the form the options ask for: `small` when it
// fits 32 bits, `exact` when a number holds it without loss.
void Push64(lua_State* L, const PbOptions& options, const std::string& decimal, uint64_t bits,
            double number, bool small, bool exact) {
  using Form = PbOptions::Int64;
  // Stays empty when a plain number is to be pushed; `decimal` holds at least one digit, so empty
  // can serve as that signal.
  std::string text;
  switch (options.int64) {
    case Form::Exact:
      // Without loss up to 2^53: 9007199254740993 is one beyond and becomes the plain string
      // "9007199254740993", with no "#".
      if (!exact) text = decimal;
      break;
    case Form::Number:
      break;
    case Form::String:
      // 4294967295 stays a number, 4294967296 becomes "#4294967296".
      if (!small) text = "#" + decimal;
      break;
    case Form::HexString:
      if (!small) {
        char hex[20];
        // At most 16 hex digits and the terminator, so the buffer is large enough. Negative values
        // appear in two's complement.
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(bits));
        text = std::string("#0x") + hex;
      }
      break;
  }
  if (text.empty()) {
    lua_pushnumber(L, number);
  } else {
    lua_pushlstring(L, text.data(), text.size());
  }
}

template <class Decoder>
void PushDefaultsOf(lua_State* L, const gp::Descriptor* type, Decoder& decoder) {
  lua_newtable(L);
  const int t = lua_gettop(L);
  for (int i = 0; i < type->field_count(); ++i) {
    const FD* field = type->field(i);
    if (!HasDefault(field)) continue;
    lua_pushlstring(L, field->name().data(), field->name().size());
    decoder.Default(field);
    lua_rawset(L, t);
  }
}

class Decoder {
 public:
  Decoder(lua_State* L, const PbOptions& options) : L(L), options_(options) {}

  // Fills the table at absolute index `t`. Set fields go in first; the later steps add only what
  // is absent.
  void Message(const gp::Message& m, int t) {
    if (lua_checkstack(L, 8) == 0)
      throw PbError("pb.decode: " + m.GetDescriptor()->full_name() + ": out of Lua stack");
    const gp::Reflection* r = m.GetReflection();
    std::vector<const FD*> fields;
    // Lists only present fields: repeated ones with elements, and proto3 fields without presence
    // only when they differ from zero. The others appear in the table only through the defaults
    // options.
    r->ListFields(m, &fields);
    for (const FD* field : fields) {
      if (field->is_extension()) continue;
      // Field pushes exactly one value above this key, which is what lua_rawset expects.
      lua_pushlstring(L, field->name().data(), field->name().size());
      Field(m, field);
      lua_rawset(L, t);
    }
    const gp::Descriptor* type = m.GetDescriptor();
    using Mode = PbOptions::Defaults;
    const bool proto3 = type->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO3;
    if (options_.defaults == Mode::Use || (options_.defaults == Mode::Auto && proto3)) {
      Defaults(m, t);
    }
    if (options_.default_arrays) EmptyLists(m, t);
    if (options_.defaults == Mode::Metatable) {
      // Absent fields stay absent for `pairs` and `rawget`, but a plain read finds the default
      // through __index. Each decoded message gets a defaults table of its own.
      lua_createtable(L, 0, 1);
      PushDefaultsOf(L, type, *this);
      lua_setfield(L, -2, "__index");
      lua_setmetatable(L, t);
    }
  }

  void Int64(int64_t v) { PushInt64(L, v, options_); }
  void UInt64(uint64_t v) { PushUInt64(L, v, options_); }

  // A number with no declared name is pushed as a number even when names are asked for, so it is
  // not lost.
  void Enum(const gp::EnumDescriptor* type, int number) {
    const gp::EnumValueDescriptor* value =
        options_.enum_as_name ? type->FindValueByNumber(number) : nullptr;
    if (value != nullptr) {
      lua_pushlstring(L, value->name().data(), value->name().size());
    } else {
      lua_pushnumber(L, number);
    }
  }

  void Default(const FD* field) {
    switch (field->cpp_type()) {
      case FD::CPPTYPE_INT32:
        lua_pushnumber(L, field->default_value_int32());
        break;
      case FD::CPPTYPE_INT64:
        Int64(field->default_value_int64());
        break;
      case FD::CPPTYPE_UINT32:
        lua_pushnumber(L, field->default_value_uint32());
        break;
      case FD::CPPTYPE_UINT64:
        UInt64(field->default_value_uint64());
        break;
      case FD::CPPTYPE_DOUBLE:
        lua_pushnumber(L, field->default_value_double());
        break;
      case FD::CPPTYPE_FLOAT:
        lua_pushnumber(L, field->default_value_float());
        break;
      case FD::CPPTYPE_BOOL:
        lua_pushboolean(L, field->default_value_bool());
        break;
      case FD::CPPTYPE_STRING: {
        const std::string& s = field->default_value_string();
        lua_pushlstring(L, s.data(), s.size());
        break;
      }
      case FD::CPPTYPE_ENUM:
        Enum(field->enum_type(), field->default_value_enum()->number());
        break;
      case FD::CPPTYPE_MESSAGE:
        // Keeps the rule that Default pushes exactly one value; PushFieldDefault can get here,
        // since it does not ask HasDefault first.
        lua_pushnil(L);
        break;
    }
  }

 private:
  void Field(const gp::Message& m, const FD* field) {
    const gp::Reflection* r = m.GetReflection();
    if (!field->is_repeated()) {
      Value(m, field, -1);
      return;
    }
    const int n = r->FieldSize(m, field);
    // Preallocates the hash part for a map and the array part for a list, as the element count is
    // known.
    lua_createtable(L, field->is_map() ? 0 : n, field->is_map() ? n : 0);
    const int t = lua_gettop(L);
    for (int i = 0; i < n; ++i) {
      if (field->is_map()) {
        const gp::Message& entry = r->GetRepeatedMessage(m, field, i);
        Value(entry, field->message_type()->map_key(), -1);
        Value(entry, field->message_type()->map_value(), -1);
        // Takes the key and value just pushed; an entry whose key is already in the table replaces
        // the earlier one.
        lua_rawset(L, t);
      } else {
        Value(m, field, i);
        // Protobuf elements count from 0, Lua lists from 1.
        lua_rawseti(L, t, i + 1);
      }
    }
  }

  // Pushes the value of a singular field (i < 0) or element i.
  void Value(const gp::Message& m, const FD* field, int i) {
    const gp::Reflection* r = m.GetReflection();
    const bool one = i < 0;
    switch (field->cpp_type()) {
      case FD::CPPTYPE_INT32:
        lua_pushnumber(L, one ? r->GetInt32(m, field) : r->GetRepeatedInt32(m, field, i));
        break;
      case FD::CPPTYPE_INT64:
        Int64(one ? r->GetInt64(m, field) : r->GetRepeatedInt64(m, field, i));
        break;
      case FD::CPPTYPE_UINT32:
        lua_pushnumber(L, one ? r->GetUInt32(m, field) : r->GetRepeatedUInt32(m, field, i));
        break;
      case FD::CPPTYPE_UINT64:
        UInt64(one ? r->GetUInt64(m, field) : r->GetRepeatedUInt64(m, field, i));
        break;
      case FD::CPPTYPE_DOUBLE:
        lua_pushnumber(L, one ? r->GetDouble(m, field) : r->GetRepeatedDouble(m, field, i));
        break;
      case FD::CPPTYPE_FLOAT:
        lua_pushnumber(L, one ? r->GetFloat(m, field) : r->GetRepeatedFloat(m, field, i));
        break;
      case FD::CPPTYPE_BOOL:
        lua_pushboolean(L, one ? r->GetBool(m, field) : r->GetRepeatedBool(m, field, i));
        break;
      case FD::CPPTYPE_STRING: {
        // The returned reference may point into `scratch`, so it must live until lua_pushlstring
        // has copied the bytes.
        std::string scratch;
        const std::string& s = one ? r->GetStringReference(m, field, &scratch)
                                   : r->GetRepeatedStringReference(m, field, i, &scratch);
        lua_pushlstring(L, s.data(), s.size());
        break;
      }
      case FD::CPPTYPE_ENUM:
        Enum(field->enum_type(),
             one ? r->GetEnumValue(m, field) : r->GetRepeatedEnumValue(m, field, i));
        break;
      case FD::CPPTYPE_MESSAGE: {
        // Message writes into this table and leaves it on top, so a submessage is one pushed value
        // like any scalar.
        lua_newtable(L);
        Message(one ? r->GetMessage(m, field) : r->GetRepeatedMessage(m, field, i), lua_gettop(L));
        break;
      }
    }
  }

  // The default of every absent field that has one (see HasDefault).
  void Defaults(const gp::Message& m, int t) {
    const gp::Descriptor* type = m.GetDescriptor();
    const gp::Reflection* r = m.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
      const FD* field = type->field(i);
      // HasDefault must be asked first: it rules out repeated fields, on which HasField may not be
      // called.
      if (!HasDefault(field) || r->HasField(m, field)) continue;
      lua_pushlstring(L, field->name().data(), field->name().size());
      Default(field);
      lua_rawset(L, t);
    }
  }

  void EmptyLists(const gp::Message& m, int t) {
    const gp::Descriptor* type = m.GetDescriptor();
    const gp::Reflection* r = m.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
      const FD* field = type->field(i);
      // Covers maps as well as lists. FieldSize is valid only for repeated fields, so the order of
      // the two tests matters.
      if (!field->is_repeated() || r->FieldSize(m, field) > 0) continue;
      lua_pushlstring(L, field->name().data(), field->name().size());
      lua_newtable(L);
      lua_rawset(L, t);
    }
  }

  lua_State* L;
  const PbOptions& options_;
};

}  // namespace

// Uses containing_oneof, which also reports the synthetic oneof of a proto3 "optional" field,
// unlike real_containing_oneof in the encoder. proto2 optional and required fields qualify, with
// their declared default.
bool HasDefault(const gp::FieldDescriptor* field) {
  // Not in a oneof, nor proto3 "optional" (whose presence is what it says,
  // kept in a oneof of its own).
  return !field->is_repeated() && field->cpp_type() != FD::CPPTYPE_MESSAGE &&
         field->containing_oneof() == nullptr;
}

void EncodeTable(lua_State* L, int index, gp::Message& message, const PbOptions&) {
  // Makes a relative index absolute before anything is pushed: with 3 values on the stack, -1
  // becomes 3 + 1 - 1 = 3. Depth counting starts at 1.
  Encoder(L).Message(index > 0 ? index : lua_gettop(L) + 1 + index, message, 1);
}

void DecodeMessage(lua_State* L, const gp::Message& message, int index, const PbOptions& options) {
  Decoder(L, options).Message(message, index > 0 ? index : lua_gettop(L) + 1 + index);
}

void PushInt64(lua_State* L, int64_t v, const PbOptions& options) {
  // Covers both 32-bit ranges, from -2147483648 to 4294967295, so a value that fits either int32
  // or uint32 counts as small.
  const bool small = v >= INT32_MIN && v <= UINT32_MAX;
  const bool exact = v <= int64_t{1} << 53 && v >= -(int64_t{1} << 53);
  // The double may be rounded for large values. Form::Number pushes it regardless, so
  // 9007199254740993 arrives as 9007199254740992.
  Push64(L, options, std::to_string(v), static_cast<uint64_t>(v), static_cast<double>(v), small,
         exact);
}

void PushUInt64(lua_State* L, uint64_t v, const PbOptions& options) {
  Push64(L, options, std::to_string(v), v, static_cast<double>(v), v <= UINT32_MAX,
         v <= uint64_t{1} << 53);
}

void PushFieldDefault(lua_State* L, const gp::FieldDescriptor* field, const PbOptions& options) {
  Decoder(L, options).Default(field);
}

void PushDefaults(lua_State* L, const gp::Descriptor* type, const PbOptions& options) {
  // The decoder keeps a reference to `options`, which must therefore outlive it.
  Decoder decoder(L, options);
  PushDefaultsOf(L, type, decoder);
}

}  // namespace lua
