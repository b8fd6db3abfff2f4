// PbSchema: the message and enum types known to one Lua state's "pb"
// library, in one libprotobuf descriptor pool, with the options that shape
// how its values look in Lua.
//
// Types come from serialized FileDescriptorSets (protoc --descriptor_set_out
// --include_imports). A load is all or nothing: the files loaded so far and
// the new ones are built into a fresh pool, which replaces the old one only
// when every file builds. A file already loaded under the same name is
// skipped when it is the same file (two sets that share an import both
// load), and refused when it differs. Forgetting a type (Clear(name))
// takes its definition out of its file; loading that file again brings it
// back. The pool is rebuilt on each change, so descriptors and messages
// from Find* and NewMessage are valid until the next Load or Clear, or,
// while a Pin() of that moment is held, until it is let go (a Lua finalizer
// may load or clear in the middle of a call that uses them).
//
// Main thread only, like the Lua state that owns it.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lua {

// A failure the "pb" library reports to Lua as an error with this text.
class PbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PbOptions {
  // How a decoded 64-bit value is given: a number up to 2^53 and a string
  // of decimal digits beyond (Exact, lossless); always a number (Number,
  // rounded beyond 2^53); a number when it fits 32 bits, else "#" and its
  // decimal digits (String) or "#0x" and its hex digits (HexString).
  enum class Int64 { Exact, Number, String, HexString };
  // Which absent fields a decoded table gets defaults for: those of proto3
  // messages (Auto), of every message (Use) or none (None); Metatable gives
  // every decoded table a metatable whose __index is the type's defaults.
  enum class Defaults { Auto, Use, None, Metatable };

  bool enum_as_name = true;  // decode enums to names (numbers when unknown)
  Int64 int64 = Int64::Exact;
  Defaults defaults = Defaults::Auto;
  bool default_arrays = false;  // absent lists and maps decode as empty tables
};

class PbSchema {
 public:
  enum class Kind { Message, Enum, Map };

  PbSchema();
  ~PbSchema();
  PbSchema(const PbSchema&) = delete;
  PbSchema& operator=(const PbSchema&) = delete;

  // Loads a serialized FileDescriptorSet. Nothing on success; otherwise a
  // message naming the file and the type at fault, and nothing is changed.
  std::optional<std::string> Load(std::string_view bytes);
  // Forgets every type.
  void Clear();
  // Forgets one message or enum (with the types nested in it); false when it
  // is not loaded. Throws PbError, changing nothing, while another loaded
  // type still uses it.
  bool Clear(std::string_view type);

  // Names may carry protoc's leading ".". Null when not loaded.
  const google::protobuf::Descriptor* FindMessage(std::string_view name) const;
  const google::protobuf::EnumDescriptor* FindEnum(std::string_view name) const;
  // A new, empty message of a type of this pool.
  std::unique_ptr<google::protobuf::Message> NewMessage(const google::protobuf::Descriptor* type);

  // Keeps the current pool alive while the result is held.
  std::shared_ptr<const void> Pin() const { return pool_; }

  // Every loaded message and enum (map entries excepted), sorted by name.
  std::vector<std::pair<std::string, Kind>> Types() const;

  PbOptions options;

 private:
  struct File {
    google::protobuf::FileDescriptorProto proto;
    std::string serialized;  // to tell the same file from another of its name
  };
  // Builds `files` without the `cleared` types into a new pool and adopts
  // it; the first error otherwise.
  std::optional<std::string> Rebuild(std::vector<File> files, std::set<std::string> cleared);

  struct Pool {
    Pool() : factory(&pool) {}
    google::protobuf::DescriptorPool pool;
    // Its prototypes point into the pool: it goes first.
    google::protobuf::DynamicMessageFactory factory;
  };

  std::vector<File> files_;  // in load order, imports first
  std::set<std::string> cleared_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace lua
