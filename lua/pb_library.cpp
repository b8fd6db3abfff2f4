/*
 * Implements the functions of the Lua module table over one schema object per Lua state. Each
 * function is a closure with the schema userdata as its upvalue and runs inside Entry, which pins
 * the current descriptor pool, calls the body and turns a thrown exception into a Lua error. The
 * bodies look types up in the schema, hand values to the table codec and push their results. The
 * iterators walk a list filled beforehand, so they hold no descriptor between steps. The userdata
 * sits in the registry, where later opens and the wire-level reader find the same types and
 * options.
 */
#include "lua/pb_library.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "lua/lua_state.h"
#include "lua/pb_codec.h"
#include "lua/pb_schema.h"
#include "lua/pb_wire.h"

namespace lua {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

namespace {

// Its address keys the state's schema userdata in the registry.
char kSchemaKey;

// The finalizer of the schema userdata. The box holds null when construction failed, which delete
// accepts, and it is nulled here so that a second run would delete nothing.
int CollectSchema(lua_State* L) {
  auto* box = static_cast<PbSchema**>(lua_touserdata(L, 1));
  delete *box;
  *box = nullptr;
  return 0;
}

// Works only inside closures made by OpenPbLibrary, which give the schema userdata as upvalue 1.
// The userdata holds a pointer to the schema, hence the double dereference.
PbSchema& SchemaOf(lua_State* L) {
  return **static_cast<PbSchema**>(lua_touserdata(L, lua_upvalueindex(1)));
}

using Impl = int (*)(lua_State*, PbSchema&);

// Runs one function of the library: C++ failures become a Lua error raised
// once no C++ object is left alive. The pool of the moment stays alive to
// the end, whatever a finalizer run by an allocation loads or clears.
template <Impl F>
int Entry(lua_State* L) {
  // A result of -1 stands for failure: the message is then on the top of the stack, where
  // lua_error takes it.
  PbSchema& schema = SchemaOf(L);
  int results = -1;
  {
    // Types found by the body point into this pool. Loading or clearing replaces the schema's
    // pool, so without the pin a change in mid-call would leave those pointers dangling.
    std::shared_ptr<const void> pinned = schema.Pin();
    try {
      results = F(L, schema);
    } catch (const std::exception& e) {
      lua_pushstring(L, e.what());
    }
  }
  // Raised after the block has closed, so the pin and the caught exception are already destroyed
  // when lua_error leaves the function without returning.
  if (results < 0) return lua_error(L);
  return results;
}

void Push(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

// Reads argument 1 and throws for an unknown name, with the function's name in the text. It serves
// the functions that cannot go on without a type; Type and Field answer nil instead and look the
// name up themselves.
const gp::Descriptor* MessageType(lua_State* L, PbSchema& schema, const char* function) {
  const char* name = luaL_checkstring(L, 1);
  const gp::Descriptor* type = schema.FindMessage(name);
  if (type == nullptr)
    throw PbError(std::string(function) + ": unknown message type '" + name + "'");
  return type;
}

// A type's name as the library gives it: its full name after a dot.
std::string DottedName(const std::string& full_name) { return "." + full_name; }

// Message and enum fields give the dotted full name, which FindMessage and FindEnum accept back.
// For the rest the descriptor's own scalar name serves, such as "int32".
std::string TypeName(const FD* field) {
  if (field->cpp_type() == FD::CPPTYPE_MESSAGE)
    return DottedName(field->message_type()->full_name());
  if (field->cpp_type() == FD::CPPTYPE_ENUM) return DottedName(field->enum_type()->full_name());
  return field->type_name();
}

// What pb.field says of a field: name, number, type, its declared default
// (or nil), its label ("packed", "repeated" or "optional"; maps are
// repeated entries, a required field is "optional"), and for a member of a
// oneof the oneof's name and its index in the message (from 0).
constexpr int kFieldValues = 7;

// Pushes exactly kFieldValues values on every path, with nil standing in for an absent default or
// oneof. Field returns that count and Fields stores by it, so a value added here needs the
// constant changed too.
void PushFieldValues(lua_State* L, const FD* field, const PbOptions& options) {
  Push(L, field->name());
  lua_pushnumber(L, field->number());
  Push(L, TypeName(field));
  if (field->has_default_value()) {
    PushFieldDefault(L, field, options);
  } else {
    lua_pushnil(L);
  }
  // Packed is tested first because a packed field is repeated as well.
  lua_pushstring(L, field->is_packed() ? "packed" : field->is_repeated() ? "repeated" : "optional");
  // The "real" oneof leaves out the synthetic one that protobuf wraps around a proto3 "optional"
  // field, so such a field reports no oneof.
  if (const gp::OneofDescriptor* oneof = field->real_containing_oneof()) {
    Push(L, oneof->name());
    lua_pushnumber(L, oneof->index());
  } else {
    lua_pushnil(L);
    lua_pushnil(L);
  }
}

// An iterator over tuples kept in a list {a1, b1, c1, a2, ...} (upvalue 1),
// `width` (upvalue 3) values each, at the tuple in upvalue 2: a snapshot,
// so loads while iterating are harmless. A tuple's first value is never nil.
int NextTuple(lua_State* L) {
  // Upvalue 2 counts tuples from 0 while list slots count from 1: with a width of 3, tuple 2 is in
  // slots 7, 8 and 9.
  const int at = static_cast<int>(lua_tonumber(L, lua_upvalueindex(2)));
  const int width = static_cast<int>(lua_tonumber(L, lua_upvalueindex(3)));
  lua_rawgeti(L, lua_upvalueindex(1), width * at + 1);
  // Past the last tuple the slot is nil, and returning that nil ends a generic for loop. Later
  // values of a tuple may be nil in the middle of the list, so its length could not mark the end.
  if (lua_isnil(L, -1)) return 1;
  for (int i = 2; i <= width; ++i) lua_rawgeti(L, lua_upvalueindex(1), width * at + i);
  lua_pushnumber(L, at + 1);
  lua_replace(L, lua_upvalueindex(2));
  return width;
}

// Pops the list on the top and pushes its iterator.
void PushTupleIterator(lua_State* L, int width) {
  // The list already on the stack becomes upvalue 1 and these two numbers upvalues 2 and 3, the
  // order NextTuple expects.
  lua_pushnumber(L, 0);
  lua_pushnumber(L, width);
  lua_pushcclosure(L, NextTuple, 3);
}

const char* KindName(PbSchema::Kind kind) {
  switch (kind) {
    case PbSchema::Kind::Message:
      return "message";
    case PbSchema::Kind::Enum:
      return "enum";
    case PbSchema::Kind::Map:
      return "map";
  }
  return "message";
}

// A refused set is an ordinary result here, false and a message, not a raised error. A wrong
// argument type still raises.
int Load(lua_State* L, PbSchema& schema) {
  size_t len = 0;
  const char* bytes = luaL_checklstring(L, 1, &len);
  if (auto error = schema.Load(std::string_view(bytes, len))) {
    lua_pushboolean(L, 0);
    Push(L, "pb.load: " + *error);
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

// The reading has its own try block, so an exception from the loader comes back as false and a
// message. A state without a loader is thrown outside that block and so raises a Lua error.
int LoadFile(lua_State* L, PbSchema& schema) {
  const std::string name = luaL_checkstring(L, 1);
  LuaState* state = LuaState::From(L);
  if (state == nullptr) throw PbError("pb.loadfile: no file loader in this Lua state");
  std::string error;
  try {
    if (std::optional<common::Bytes> bytes = state->loader().ReadDataFile(name)) {
      if (auto failed = schema.Load(
              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
        error = *failed;
      }
    } else {
      error = "no file '" + name + "'";
    }
  } catch (const std::exception& e) {
    error = name + ": " + e.what();
  }
  // An empty text means success: the other outcomes, a missing file, a refused set or an
  // exception, each put a message in it.
  if (!error.empty()) {
    lua_pushboolean(L, 0);
    Push(L, "pb.loadfile: " + error);
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

// Fills a message from the table, checks it, then serializes it into a local string. The buffer of
// argument 3 is touched last, so a failure before that point leaves it as it was.
int Encode(lua_State* L, PbSchema& schema) {
  const gp::Descriptor* type = MessageType(L, schema, "pb.encode");
  luaL_checktype(L, 2, LUA_TTABLE);
  std::unique_ptr<gp::Message> message = schema.NewMessage(type);
  EncodeTable(L, 2, *message, schema.options);
  if (!message->IsInitialized()) {
    throw PbError("pb.encode: " + type->full_name() +
                  ": missing required fields: " + message->InitializationErrorString());
  }
  // Besides checking the limit, this call computes and caches the sizes that
  // SerializeWithCachedSizes reads below. The message must not change between the two.
  if (message->ByteSizeLong() > INT_MAX)
    throw PbError("pb.encode: " + type->full_name() + ": larger than 2 GB");
  std::string out;
  {
    gp::LogSilencer quiet;  // proto2 strings that are not UTF-8 are fine here
    // The string stream hands out spare room at the end of `out`, and the coded stream gives the
    // unused part back when destroyed. The block must therefore close before `out` is read.
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    // Maps in a fixed order, so equal tables give equal bytes.
    coded.SetSerializationDeterministic(true);
    message->SerializeWithCachedSizes(&coded);
  }
  if (!lua_isnoneornil(L, 3)) {
    if (!AppendToBuffer(L, 3, out)) throw PbError("pb.encode: argument #3 is not a buffer");
    // Drops anything above the buffer, so that it is the value returned.
    lua_settop(L, 3);
    return 1;
  }
  Push(L, out);
  return 1;
}

// Parses the whole input into a message before writing to the table, so malformed bytes or a
// missing required field leave a table passed as argument 3 untouched.
int Decode(lua_State* L, PbSchema& schema) {
  const gp::Descriptor* type = MessageType(L, schema, "pb.decode");
  // WireBytes refuses numbers, so a number falls through to luaL_checklstring and is read as its
  // text.
  std::optional<std::string_view> data = WireBytes(L, 2);
  if (!data) {
    size_t size = 0;
    const char* text = luaL_checklstring(L, 2, &size);  // raises "bad argument #2"
    data.emplace(text, size);
  }
  const char* bytes = data->data();
  const size_t len = data->size();
  if (lua_isnoneornil(L, 3)) {
    // Cutting the stack to two values puts the new table at index 3, where a caller's own table
    // would be. The code below needs no second case.
    lua_settop(L, 2);
    lua_newtable(L);
  } else {
    luaL_checktype(L, 3, LUA_TTABLE);
    lua_settop(L, 3);
  }
  std::unique_ptr<gp::Message> message = schema.NewMessage(type);
  {
    gp::LogSilencer quiet;
    // The length is checked before the cast because the parser takes an int. The partial parse
    // does not complain about required fields, which lets the check below name them.
    if (len > INT_MAX || !message->ParsePartialFromArray(bytes, static_cast<int>(len))) {
      throw PbError("pb.decode: the bytes are not a valid " + type->full_name());
    }
  }
  if (!message->IsInitialized()) {
    throw PbError("pb.decode: " + type->full_name() +
                  ": missing required fields: " + message->InitializationErrorString());
  }
  DecodeMessage(L, *message, 3, schema.options);
  return 1;
}

// Without an argument it returns nothing. With a name it returns whether that type was loaded, and
// the PbError for a type still in use reaches Lua through Entry.
int Clear(lua_State* L, PbSchema& schema) {
  if (lua_isnoneornil(L, 1)) {
    schema.Clear();
    return 0;
  }
  lua_pushboolean(L, schema.Clear(luaL_checkstring(L, 1)));
  return 1;
}

// pb.type: the name after a dot, the name without its package or outer
// types, and the kind ("message", "enum" or "map" for a map's entry type).
int Type(lua_State* L, PbSchema& schema) {
  // Messages are looked up first, then enums. A name that is neither gives a single nil.
  const char* name = luaL_checkstring(L, 1);
  if (const gp::Descriptor* message = schema.FindMessage(name)) {
    Push(L, DottedName(message->full_name()));
    Push(L, message->name());
    lua_pushstring(L, message->options().map_entry() ? "map" : "message");
    return 3;
  }
  if (const gp::EnumDescriptor* type = schema.FindEnum(name)) {
    Push(L, DottedName(type->full_name()));
    Push(L, type->name());
    lua_pushstring(L, "enum");
    return 3;
  }
  lua_pushnil(L);
  return 1;
}

// Copies the names into a flat Lua list at once, three slots a type, so the iterator needs neither
// the pool nor the C++ vector afterwards.
int Types(lua_State* L, PbSchema& schema) {
  const auto types = schema.Types();
  lua_createtable(L, static_cast<int>(3 * types.size()), 0);
  int i = 0;
  for (const auto& [name, kind] : types) {
    Push(L, DottedName(name));
    lua_rawseti(L, -2, ++i);
    // For "a.b.C" the last dot is at 3 and the substring starts at 4, giving "C". Without a dot
    // rfind returns npos, npos + 1 wraps to 0 and the whole name is kept.
    Push(L, name.substr(name.rfind('.') + 1));
    lua_rawseti(L, -2, ++i);
    lua_pushstring(L, KindName(kind));
    lua_rawseti(L, -2, ++i);
  }
  PushTupleIterator(L, 3);
  return 1;
}

// Tests the Lua type itself, so the string "1" is looked up as a name and the number 1 as a field
// number.
const FD* FindField(lua_State* L, const gp::Descriptor* type, int index) {
  if (lua_type(L, index) == LUA_TNUMBER) {
    const double n = lua_tonumber(L, index);
    // The range is checked before the cast, since converting a double outside int is undefined.
    // NaN fails the first comparison and an infinity one of the bounds.
    if (n != std::floor(n) || n < 1 || n > INT_MAX) return nullptr;
    return type->FindFieldByNumber(static_cast<int>(n));
  }
  return type->FindFieldByName(luaL_checkstring(L, index));
}

// An unknown type and an unknown field both give one nil, unlike Fields, which raises for an
// unknown type.
int Field(lua_State* L, PbSchema& schema) {
  const gp::Descriptor* type = schema.FindMessage(luaL_checkstring(L, 1));
  const FD* field = type == nullptr ? nullptr : FindField(L, type, 2);
  if (field == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  PushFieldValues(L, field, schema.options);
  return kFieldValues;
}

int Fields(lua_State* L, PbSchema& schema) {
  const gp::Descriptor* type = MessageType(L, schema, "pb.fields");
  lua_createtable(L, kFieldValues * type->field_count(), 0);
  const int list = lua_gettop(L);
  for (int i = 0; i < type->field_count(); ++i) {
    PushFieldValues(L, type->field(i), schema.options);
    // The last value is on the top of the stack and lua_rawseti pops it, so the slots are filled
    // from the highest down. Field 0 takes slots 1 to 7 and field 1 slots 8 to 14.
    for (int k = kFieldValues; k >= 1; --k) lua_rawseti(L, list, kFieldValues * i + k);
  }
  PushTupleIterator(L, kFieldValues);
  return 1;
}

// A number is looked up as a value and gives its name; other arguments are taken as a name and
// give the number. A fraction or a number outside int is answered with nil, before any cast.
int Enum(lua_State* L, PbSchema& schema) {
  const gp::EnumDescriptor* type = schema.FindEnum(luaL_checkstring(L, 1));
  if (type != nullptr && lua_type(L, 2) == LUA_TNUMBER) {
    const double n = lua_tonumber(L, 2);
    const gp::EnumValueDescriptor* value = (n == std::floor(n) && n >= INT_MIN && n <= INT_MAX)
                                               ? type->FindValueByNumber(static_cast<int>(n))
                                               : nullptr;
    if (value != nullptr) {
      Push(L, value->name());
      return 1;
    }
  } else if (type != nullptr) {
    if (const gp::EnumValueDescriptor* value = type->FindValueByName(luaL_checkstring(L, 2))) {
      lua_pushnumber(L, value->number());
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

int Defaults(lua_State* L, PbSchema& schema) {
  PushDefaults(L, MessageType(L, schema, "pb.defaults"), schema.options);
  return 1;
}

// Changes the options stored in the schema, so a setting applies from the next call of every
// function in this Lua state, including the 64-bit values that slices unpack.
int Option(lua_State* L, PbSchema& schema) {
  using Int64 = PbOptions::Int64;
  using Defaults = PbOptions::Defaults;
  const std::string name = luaL_checkstring(L, 1);
  PbOptions& o = schema.options;
  if (name == "enum_as_name")
    o.enum_as_name = true;
  else if (name == "enum_as_value")
    o.enum_as_name = false;
  else if (name == "int64_as_exact")
    o.int64 = Int64::Exact;
  else if (name == "int64_as_number")
    o.int64 = Int64::Number;
  else if (name == "int64_as_string")
    o.int64 = Int64::String;
  else if (name == "int64_as_hexstring")
    o.int64 = Int64::HexString;
  else if (name == "auto_default_values")
    o.defaults = Defaults::Auto;
  else if (name == "use_default_values")
    o.defaults = Defaults::Use;
  else if (name == "no_default_values")
    o.defaults = Defaults::None;
  else if (name == "use_default_metatable")
    o.defaults = Defaults::Metatable;
  else if (name == "decode_default_array")
    o.default_arrays = true;
  else if (name == "no_decode_default_array")
    o.default_arrays = false;
  else if (name == "encode_order" || name == "no_encode_order")
    ;  // encoding is always in field order, maps sorted
  else
    throw PbError("pb.option: unknown option '" + name + "'");
  return 0;
}

// pb.tohex: the bytes as pairs of lower-case hex digits with a space
// between, for debug output.
int ToHex(lua_State* L, PbSchema&) {
  size_t len = 0;
  const char* bytes = luaL_checklstring(L, 1, &len);
  Push(L, WireHex(std::string_view(bytes, len)));
  return 1;
}

// Pushes the state's schema userdata, made on first use.
void PushSchema(lua_State* L) {
  // The address of a static variable is a key that no string or number a script puts in the
  // registry can equal.
  lua_pushlightuserdata(L, &kSchemaKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  // A missing entry is nil, for which lua_touserdata gives null.
  if (lua_touserdata(L, -1) != nullptr) return;
  lua_pop(L, 1);
  auto* box = static_cast<PbSchema**>(lua_newuserdata(L, sizeof(PbSchema*)));
  *box = nullptr;
  // The metatable goes on while the box is still null. Once the schema exists the collector can
  // already free it, and if construction fails the finalizer deletes null.
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, CollectSchema);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  try {
    *box = new PbSchema();
  } catch (const std::exception&) {
  }
  // Raised here and not in the catch block, so that the exception has been destroyed before the
  // error leaves the function.
  if (*box == nullptr) luaL_error(L, "pb: cannot make the schema pool");
  lua_pushlightuserdata(L, &kSchemaKey);
  // The registry gets a copy of the reference and the userdata itself stays on the stack for the
  // caller.
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

// Makes the schema if nothing has opened the library yet. The reference outlives the pop because
// the registry keeps the userdata alive.
const PbOptions& PbOptionsOf(lua_State* L) {
  PushSchema(L);
  auto* box = static_cast<PbSchema**>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return (*box)->options;
}

int OpenPbLibrary(lua_State* L) {
  static const luaL_Reg kFunctions[] = {
      {"load", Entry<Load>},         {"loadfile", Entry<LoadFile>},
      {"encode", Entry<Encode>},     {"decode", Entry<Decode>},
      {"clear", Entry<Clear>},       {"type", Entry<Type>},
      {"types", Entry<Types>},       {"field", Entry<Field>},
      {"fields", Entry<Fields>},     {"enum", Entry<Enum>},
      {"defaults", Entry<Defaults>}, {"option", Entry<Option>},
      {"tohex", Entry<ToHex>},       {nullptr, nullptr}};
  lua_newtable(L);
  PushSchema(L);
  // The stack holds the module table with the schema userdata above it. Each function captures a
  // copy of the userdata, which also keeps the schema alive as long as the function is reachable.
  for (const luaL_Reg* f = kFunctions; f->name != nullptr; ++f) {
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, f->func, 1);
    lua_setfield(L, -3, f->name);
  }
  lua_pop(L, 1);
  return 1;
}

}  // namespace lua
