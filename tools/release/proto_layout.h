// Protobuf schemas in a module source folder, for roomshell-release's
// `build`: every .proto file among a module's resources (outside lua/ and
// assets/) is compiled by protoc into a serialized FileDescriptorSet with
// its imports, packed beside it as <name>.pb in place of the .proto, which
// does not ship:
//
//   proto/game.proto  ->  <module path>/proto/game.pb
//
// so the game's script loads it with pb.loadfile("proto/game.pb"). Imports
// are resolved against the module's source folder ("proto/common.proto")
// and protoc's own well-known types. A .proto that does not compile fails
// the build with protoc's own message (its lines joined by "; "); so does
// a .pb already beside it.
//
// protoc runs as a child process from an argument vector (no shell), with
// absolute paths, standard input from /dev/null and its output in a private
// temporary folder that is removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "common/encoding.h"
#include "layout/proto_layout.h"
#include "tools/release/release_builder.h"

namespace roomshell::release {

// The protoc this build was configured with.
std::filesystem::path DefaultProtoc();

// Compiles `relative` (a path under `root`) into a descriptor set with
// --include_imports. Throws InvalidDataException carrying protoc's message
// when it fails, IOException when protoc cannot be run.
common::Bytes CompileProto(const std::filesystem::path& protoc, const std::filesystem::path& root,
                           const std::string& relative);

// The rule that turns .proto resources into .pb ones; it comes after the
// resource rule in a layout.
LayoutRule ProtoLayoutRule(std::filesystem::path protoc = DefaultProtoc());

}  // namespace roomshell::release
