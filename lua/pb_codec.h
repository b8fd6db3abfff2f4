// Between Lua tables and libprotobuf messages, through reflection (the wire
// format is libprotobuf's own). For the "pb" library.
//
// A message is a table keyed by field name. Repeated fields are sequences
// (1..n, no holes), maps are tables of key -> value, nested messages are
// tables, bytes and strings are Lua strings, bools are booleans. Integers
// are numbers; 64-bit fields also take decimal strings ("-12"), "#" and
// decimal digits or "#0x" and hex digits, and decode as PbOptions::Int64
// says. Enums take a name or a number and decode to a name (`enum_as_name`,
// numbers for values the enum does not list) or a number. Absent fields
// decode as PbOptions::Defaults says (by default: the zero values of a
// proto3 message's scalars).
//
// Encoding skips keys the message does not have, and is strict about the
// rest: a value of the wrong Lua type, a number with a fraction or outside
// the field's range, a float too large for "float", an enum name (or, for a
// proto2 enum, a number) the enum lacks, two members of one oneof, a proto3
// string that is not UTF-8, nesting deeper than 100 tables (a table that
// contains itself) and a missing proto2 required field all throw PbError
// naming the type and the field. Nothing is truncated.
#pragma once

#include <google/protobuf/message.h>

#include "lua/lua_api.h"
#include "lua/pb_schema.h"

namespace lua {

// Fills `message` from the table at `index`.
void EncodeTable(lua_State* L, int index, google::protobuf::Message& message,
                 const PbOptions& options);
// Sets the fields of `message` into the table at `index` (with the defaults
// of absent ones when `use_default_values`), leaving its other keys alone.
void DecodeMessage(lua_State* L, const google::protobuf::Message& message, int index,
                   const PbOptions& options);
// Pushes a decoded 64-bit value as PbOptions::Int64 says.
void PushInt64(lua_State* L, int64_t value, const PbOptions& options);
void PushUInt64(lua_State* L, uint64_t value, const PbOptions& options);
// Pushes the default value of a field that is neither a message nor
// repeated.
void PushFieldDefault(lua_State* L, const google::protobuf::FieldDescriptor* field,
                      const PbOptions& options);
// Whether a field has a default a decoded table may be given: the singular
// scalar, string, bytes and enum fields outside oneofs, but for proto3
// "optional" ones (whose presence is what they say).
bool HasDefault(const google::protobuf::FieldDescriptor* field);
// Pushes a new table holding the default of every field that has one.
void PushDefaults(lua_State* L, const google::protobuf::Descriptor* type, const PbOptions& options);

}  // namespace lua
