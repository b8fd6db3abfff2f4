// Protobuf schemas in a module source folder: every .proto file among a
// module's resources (outside lua/ and assets/) is compiled into a
// serialized FileDescriptorSet with its imports, packed beside it as
// <name>.pb in place of the .proto, which does not ship:
//
//   proto/game.proto  ->  <module path>/proto/game.pb
//
// so the game's script loads it with pb.loadfile("proto/game.pb"). Imports
// are resolved against the module's source folder ("proto/common.proto")
// and the well-known types. A .pb already beside a .proto of the same name
// is an error.
//
// The rule takes the compiler: the release tool runs protoc, development
// mode compiles in process with libprotobuf's compiler library
// (CompileProtoInProcess).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/encoding.h"
#include "layout/module_layout.h"

namespace roomshell::release {

// Compiles `relative` (a path under `root`) into a descriptor set holding
// the file and everything it imports. Throws InvalidDataException with the
// compiler's message when the file does not compile.
using ProtoCompiler =
    std::function<common::Bytes(const std::filesystem::path& root, const std::string& relative)>;

// The compiler in this process: libprotobuf's parser over the module's
// folder and the well-known types. Its errors are
// "<file>:<line>:<column>: <message>", joined by "; ".
common::Bytes CompileProtoInProcess(const std::filesystem::path& root, const std::string& relative);

// The rule that turns .proto resources into .pb ones with `compile`; it
// comes after the resource rule in a layout.
LayoutRule CompiledProtoRule(ProtoCompiler compile);

}  // namespace roomshell::release
