/*
 * Keeps the loaded descriptor files as source data and derives the descriptor pool from them. Load
 * and the one-type Clear edit copies of the file list and of the set of forgotten names, then hand
 * both to Rebuild, which builds a fresh pool and replaces the three private members only once
 * every file has built. A failure returns before that swap, so the earlier state stays whole. The
 * constructor already builds an empty pool, so lookups need no null check on pool_.
 */
#include "lua/pb_schema.h"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <climits>

namespace lua {

namespace gp = google::protobuf;

namespace {

// Keeps the first error of a build, with the file and element it names.
class FirstError : public gp::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const gp::Message*,
                ErrorLocation, const std::string& message) override {
    // Later errors often only follow from the first, such as fields whose type failed to build, so
    // they are dropped.
    if (!text.empty()) return;
    text = filename + ": ";
    // The element is added only when the message does not already contain its name, so that
    // "pkg.M" is not printed twice.
    if (!element_name.empty() && message.find(element_name) == std::string::npos)
      text += element_name + ": ";
    text += message;
  }
  void AddWarning(const std::string&, const std::string&, const gp::Message*, ErrorLocation,
                  const std::string&) override {}
  std::string text;
};

// Turns ".pkg.M" into "pkg.M", the form the pool looks names up by. One dot at most is removed,
// and an empty name passes through.
std::string_view WithoutLeadingDot(std::string_view name) {
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return name;
}

// Declared ahead because it and RemoveClearedInside call each other: this one walks a list, the
// other descends into a message that was kept.
template <class Proto>
void RemoveCleared(gp::RepeatedPtrField<Proto>* list, const std::string& prefix,
                   const std::set<std::string>& cleared);

void RemoveClearedInside(gp::DescriptorProto* message, const std::string& full_name,
                         const std::set<std::string>& cleared) {
  RemoveCleared(message->mutable_nested_type(), full_name + ".", cleared);
  RemoveCleared(message->mutable_enum_type(), full_name + ".", cleared);
}

// Enums hold no nested types, so this overload ends the recursion and lets one template serve both
// kinds of list.
void RemoveClearedInside(gp::EnumDescriptorProto*, const std::string&,
                         const std::set<std::string>&) {}

template <class Proto>
void RemoveCleared(gp::RepeatedPtrField<Proto>* list, const std::string& prefix,
                   const std::set<std::string>& cleared) {
  // Runs backwards because a deletion moves the later elements down; going forwards would skip the
  // one after each removal.
  for (int i = list->size() - 1; i >= 0; --i) {
    const std::string full_name = prefix + list->Get(i).name();
    // A removed message takes its nested types with it, so only kept ones are searched further.
    // With "pkg.A.B" cleared, "pkg.A" stays and B is taken out from inside it.
    if (cleared.contains(full_name)) {
      list->DeleteSubrange(i, 1);
    } else {
      RemoveClearedInside(list->Mutable(i), full_name, cleared);
    }
  }
}

std::string PackagePrefix(const gp::FileDescriptorProto& file) {
  return file.package().empty() ? std::string() : file.package() + ".";
}

// Map entries are the nested messages protobuf makes for map fields. They get their own Kind here
// so that Types can drop them at the end.
void AddTypes(const gp::Descriptor* message,
              std::vector<std::pair<std::string, PbSchema::Kind>>& out) {
  out.emplace_back(message->full_name(),
                   message->options().map_entry() ? PbSchema::Kind::Map : PbSchema::Kind::Message);
  for (int i = 0; i < message->nested_type_count(); ++i) AddTypes(message->nested_type(i), out);
  for (int i = 0; i < message->enum_type_count(); ++i)
    out.emplace_back(message->enum_type(i)->full_name(), PbSchema::Kind::Enum);
}

}  // namespace

PbSchema::PbSchema() { Rebuild({}, {}); }
PbSchema::~PbSchema() = default;

std::optional<std::string> PbSchema::Load(std::string_view bytes) {
  gp::LogSilencer quiet;
  gp::FileDescriptorSet set;
  // ParseFromArray takes an int, so longer input is refused before the cast could change its size.
  if (bytes.size() > INT_MAX || !set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return "the bytes are not a serialized FileDescriptorSet";
  }
  std::vector<File> files = files_;
  std::set<std::string> cleared = cleared_;
  for (gp::FileDescriptorProto& proto : *set.mutable_file()) {
    if (proto.name().empty()) return std::string("a file of the set has no name");
    File file{proto, proto.SerializeAsString()};
    // The list already holds the files added earlier in this loop, so a file repeated within one
    // set is also matched here.
    auto same_name = std::find_if(files.begin(), files.end(),
                                  [&](const File& f) { return f.proto.name() == proto.name(); });
    if (same_name == files.end()) {
      files.push_back(std::move(file));
      continue;
    }
    if (same_name->serialized != file.serialized) {
      return proto.name() + ": a different file of this name is already loaded";
    }
    // The same file again: whatever was forgotten of it comes back.
    std::erase_if(cleared, [&](const std::string& type) {
      const std::string prefix = PackagePrefix(proto);
      // Several files can share a package, so the prefix alone does not tell whose type this is.
      // The name must also be a top-level type of this file or lie below one of its messages; the
      // added dot keeps "pkg.Ab" from matching message "pkg.A".
      if (!type.starts_with(prefix)) return false;
      for (const auto& m : proto.message_type())
        if (type == prefix + m.name() || type.starts_with(prefix + m.name() + ".")) return true;
      for (const auto& e : proto.enum_type())
        if (type == prefix + e.name()) return true;
      return false;
    });
  }
  return Rebuild(std::move(files), std::move(cleared));
}

void PbSchema::Clear() {
  files_.clear();
  cleared_.clear();
  Rebuild({}, {});
}

bool PbSchema::Clear(std::string_view type) {
  const std::string name(WithoutLeadingDot(type));
  // Asks the pool, so a type that was already forgotten gives false too.
  if (FindMessage(name) == nullptr && FindEnum(name) == nullptr) return false;
  std::set<std::string> cleared = cleared_;
  cleared.insert(name);
  // Users of the type are not searched for: the removal is simply tried, and a field that still
  // refers to the type makes the build fail.
  if (auto error = Rebuild(files_, std::move(cleared))) {
    throw PbError("pb.clear: " + name + " is still used: " + *error);
  }
  return true;
}

std::optional<std::string> PbSchema::Rebuild(std::vector<File> files,
                                             std::set<std::string> cleared) {
  gp::LogSilencer quiet;
  auto pool = std::make_shared<Pool>();
  // Load order matters: the pool resolves a file's imports among the files already built in it.
  for (const File& file : files) {
    // Types are removed from a copy. The stored file keeps its full definition, so dropping a name
    // from the cleared set is enough to bring the type back.
    gp::FileDescriptorProto proto = file.proto;
    if (!cleared.empty()) {
      const std::string prefix = PackagePrefix(proto);
      RemoveCleared(proto.mutable_message_type(), prefix, cleared);
      RemoveCleared(proto.mutable_enum_type(), prefix, cleared);
    }
    FirstError error;
    if (pool->pool.BuildFileCollectingErrors(proto, &error) == nullptr) {
      return error.text.empty() ? file.proto.name() + ": does not build" : error.text;
    }
  }
  // Every file has built by now. The old pool dies here with its descriptors unless a Pin still
  // holds it.
  pool_ = std::move(pool);
  files_ = std::move(files);
  cleared_ = std::move(cleared);
  return std::nullopt;
}

const gp::Descriptor* PbSchema::FindMessage(std::string_view name) const {
  return pool_->pool.FindMessageTypeByName(std::string(WithoutLeadingDot(name)));
}

const gp::EnumDescriptor* PbSchema::FindEnum(std::string_view name) const {
  return pool_->pool.FindEnumTypeByName(std::string(WithoutLeadingDot(name)));
}

// The type must come from the current pool. The caller owns the message, but it relies on the
// factory's data and must not outlive the pool.
std::unique_ptr<gp::Message> PbSchema::NewMessage(const gp::Descriptor* type) {
  return std::unique_ptr<gp::Message>(pool_->factory.GetPrototype(type)->New());
}

std::vector<std::pair<std::string, PbSchema::Kind>> PbSchema::Types() const {
  std::vector<std::pair<std::string, Kind>> out;
  for (const File& file : files_) {
    const gp::FileDescriptor* built = pool_->pool.FindFileByName(file.proto.name());
    if (built == nullptr) continue;
    for (int i = 0; i < built->message_type_count(); ++i) AddTypes(built->message_type(i), out);
    for (int i = 0; i < built->enum_type_count(); ++i)
      out.emplace_back(built->enum_type(i)->full_name(), Kind::Enum);
  }
  std::erase_if(out, [](const auto& t) { return t.second == Kind::Map; });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lua
