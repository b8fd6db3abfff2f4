/*
 * Replaces the .proto entries among a module's collected resources with compiled descriptor sets.
 * CompiledProtoRule wraps a compiler function in a whole-source layout rule, which works on what
 * earlier rules left in the module content and reads the schemas from the source folder.
 * CompileProtoInProcess is one such compiler: it imports a schema with libprotobuf, then flattens
 * it and its imports into one serialized set. Failures surface as InvalidDataException.
 */
#include "layout/proto_layout.h"

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <set>
#include <vector>

#include "common/errors.h"

namespace roomshell::release {

namespace fs = std::filesystem;
namespace pb = google::protobuf;

namespace {

// The parser's messages, one line each, as protoc prints them.
class CollectedErrors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column,
                const std::string& message) override {
    std::string text = file;
    if (line >= 0) text += ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1);
    Add(text + ": " + message);
  }
  // Warnings are dropped so that `text` holds nothing but errors.
  void AddWarning(const std::string&, int, int, const std::string&) override {}
  void Add(const std::string& line) { text += (text.empty() ? "" : "; ") + line; }
  std::string text;
};

// Dependencies first, each file once: the order protoc's --include_imports
// writes.
void AddWithImports(const pb::FileDescriptor* file, std::set<std::string>& added,
                    pb::FileDescriptorSet& set) {
  // Marking the file before the recursion keeps a shared import single: if game imports a and b,
  // and both import common, the set is common, a, b, game.
  if (!added.insert(file->name()).second) return;
  for (int i = 0; i < file->dependency_count(); ++i)
    AddWithImports(file->dependency(i), added, set);
  // Copied after its dependencies, so a reader that adds files in order finds each import already
  // there.
  file->CopyTo(set.add_file());
}

}  // namespace

common::Bytes CompileProtoInProcess(const fs::path& root, const std::string& relative) {
  pb::compiler::DiskSourceTree tree;
  // Both folders are mapped to the same virtual root and searched in the order given, so a
  // module's own file wins over a well-known one of the same path.
  tree.MapPath("", fs::weakly_canonical(fs::absolute(root)).string());
  // The well-known types (google/protobuf/timestamp.proto, ...).
  tree.MapPath("", ROOMSHELL_PROTOBUF_INCLUDE_DIR);
  CollectedErrors errors;
  // The importer keeps pointers to `tree` and `errors` and owns the descriptors behind `file`, so
  // all three must live until the set is built.
  pb::compiler::Importer importer(&tree, &errors);
  const pb::FileDescriptor* file = importer.Import(relative);
  if (file == nullptr) {
    // Gives the exception a reason even when the importer reported none.
    if (errors.text.empty()) errors.Add(relative + ": cannot be read");
    throw common::InvalidDataException("cannot compile " + relative + ": " + errors.text);
  }
  pb::FileDescriptorSet set;
  std::set<std::string> added;
  AddWithImports(file, added, set);
  std::string bytes;
  set.SerializeToString(&bytes);
  return common::Bytes(bytes.begin(), bytes.end());
}

LayoutRule CompiledProtoRule(ProtoCompiler compile) {
  return {"", [compile = std::move(compile)](const ModuleDescription& module, const fs::path& root,
                                             ModuleContent& out) {
            const std::string prefix = module.path + "/";
            std::vector<PackEntry> kept;
            std::vector<PackEntry> compiled;
            for (PackEntry& entry : out.resources) {
              // The prefix is tested as well because the path under `root` is found by cutting it
              // off.
              if (!entry.name.ends_with(".proto") || !entry.name.starts_with(prefix)) {
                kept.push_back(std::move(entry));
                continue;
              }
              const std::string relative = entry.name.substr(prefix.size());
              // Six is the length of ".proto": "base/base_script/proto/game.proto" becomes
              // "base/base_script/proto/game.pb", and `relative` is "proto/game.proto".
              const std::string pb_name = entry.name.substr(0, entry.name.size() - 6) + ".pb";
              // If this throws, `out.resources` is left with moved-from entries, so the caller
              // must discard the content, as CollectModule does by letting the exception pass.
              compiled.push_back({pb_name, compile(root, relative)});
            }
            // Checked after the loop, when `kept` is complete, so the result does not depend on
            // the order of the entries.
            for (const PackEntry& entry : compiled) {
              if (std::any_of(kept.begin(), kept.end(),
                              [&](const PackEntry& k) { return k.name == entry.name; })) {
                throw common::InvalidDataException(
                    entry.name + " is both a file of the module and compiled from " +
                    entry.name.substr(0, entry.name.size() - 3) + ".proto");
              }
            }
            kept.insert(kept.end(), std::make_move_iterator(compiled.begin()),
                        std::make_move_iterator(compiled.end()));
            // The compiled entries sit at the end here; CollectModule sorts them into place.
            out.resources = std::move(kept);
          }};
}

}  // namespace roomshell::release
