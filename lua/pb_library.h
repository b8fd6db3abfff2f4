// The "pb" native library: protobuf messages for Lua on libprotobuf's
// descriptor pool, dynamic messages and reflection (pb_schema.h, the types
// and options; pb_codec.h, the table <-> message rules).
//
//   pb.load(bytes)              a serialized FileDescriptorSet -> true, or
//                               false and a message naming the file at fault
//   pb.loadfile(name)           the same, reading the file through the state's
//                               file loader (LuaFileLoader::ReadDataFile)
//   pb.encode(type, table [, b])-> bytes, or the pb.buffer b they were
//                               appended to
//   pb.decode(type, data [, t]) -> t or a new table; data is a string, a
//                               pb.slice (what is left of its view) or a
//                               pb.buffer
//   pb.clear([type])            forgets every type, or one (true when it was
//                               loaded)
//   pb.type(name)               -> "." full name, base name, "message" |
//                               "enum" | "map"; nil (a leading dot optional)
//   pb.types()                  iterator: the same three, map entries left out
//   pb.field(type, name|number) -> name, number, type, declared default,
//                               "packed" | "repeated" | "optional", oneof
//                               name, oneof index; nil when absent
//   pb.fields(type)             iterator: pb.field's values, declaration order
//   pb.enum(type, name|number)  -> number | name, nil when absent
//   pb.defaults(type)           -> a new table of the fields' defaults
//   pb.tohex(bytes)             -> "0a 03 ..." (debug output)
//   pb.option(name)             "enum_as_name" (initial) / "enum_as_value";
//                               "int64_as_exact" (initial) / "int64_as_number"
//                               / "int64_as_string" / "int64_as_hexstring";
//                               "auto_default_values" (initial) /
//                               "use_default_values" / "no_default_values" /
//                               "use_default_metatable"; "no_decode_default_array"
//                               (initial) / "decode_default_array";
//                               "encode_order" / "no_encode_order" (no effect:
//                               encoding is always ordered)
//
// A field's type is a scalar type name ("int32", "bytes"...) or "." and the
// message or enum type's full name (a map's entry type for a map).
//
// Wrong arguments and everything pb_codec refuses raise Lua errors ("pb.encode:
// ...", "pb.decode: ..."); bytes that are not a valid message raise
// "pb.decode: ..." and never crash. There is one schema per Lua state: it
// lives in the registry, so requiring "pb" again (after a reload) finds the
// types already loaded.
#pragma once

#include "lua/lua_api.h"

namespace lua {

struct PbOptions;

// The opener for package.preload["pb"]; returns the module table.
int OpenPbLibrary(lua_State* L);

// The options pb.option set in this state (pb_wire.h decodes by them too).
const PbOptions& PbOptionsOf(lua_State* L);

}  // namespace lua
