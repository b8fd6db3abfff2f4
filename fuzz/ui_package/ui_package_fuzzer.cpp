// Any text offered as a UI package description (a module's "_fui.bytes")
// is either added as a package or refused with InvalidDataException and
// nothing added; every component a package holds can be created (or is
// refused for nesting too deep), and removing it leaves no package behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "ui/element.h"
#include "ui/package.h"

namespace {

// The component names the description lists, read the way a person reads
// the file; the package itself decides what it accepts.
std::vector<std::string> ComponentNames(std::string_view text) {
  std::vector<std::string> names;
  try {
    const common::Json doc = common::Json::Parse(text);
    const common::Json* list = doc.IsObject() ? doc.Find("components") : nullptr;
    if (list == nullptr || !list->IsArray()) return names;
    for (const common::Json& c : list->AsArray()) {
      const common::Json* name = c.IsObject() ? c.Find("name") : nullptr;
      if (name != nullptr && name->IsString() && names.size() < 32)
        names.push_back(name->AsString());
    }
  } catch (const common::Exception&) {
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ui::Package* package = nullptr;
  try {
    package = ui::Package::AddPackage("fuzz/Package", text);
  } catch (const common::InvalidDataException&) {
    if (!ui::Package::PackageNames().empty()) std::abort();
    return 0;
  }
  if (package == nullptr || ui::Package::GetByPath("fuzz/Package") != package) std::abort();
  const std::string name = package->name();
  for (const std::string& component : ComponentNames(text)) {
    if (!package->HasComponent(component)) continue;
    try {
      std::shared_ptr<ui::Element> object = ui::Package::CreateObject(name, component);
      if (!object) std::abort();
      object->Dispose();
    } catch (const common::InvalidDataException&) {
    }
  }
  ui::Package::RemoveAllPackages();
  if (!ui::Package::PackageNames().empty()) std::abort();
  return 0;
}
