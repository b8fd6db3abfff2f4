// Package: a UI package, a named set of component descriptions loaded from
// data, and the registry of the packages added so far.
//
// AddPackage(path) reads the resource path + "_fui.bytes": first through the
// resource loader (the shell's resource manager, once it installs one), then
// from the application's built-in resources. Adding a path that is already
// added returns the package added before. A package that cannot be found
// raises FileNotFoundException; one whose description is malformed raises
// InvalidDataException naming the package and the fault, and nothing is
// added.
//
// Objects are created from "ui://PackageName/ComponentName". Every object
// is a fresh copy: it stays usable after its package is removed. Removing a
// package calls the unload hook with the name or path given for the
// removal followed by "_fui.bytes"; RemoveAllPackages calls it with each
// package's path. A Package pointer is valid until its package is removed.
//
// The description format is documented in docs/ui-toolkit.md. Main thread
// only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/element.h"

namespace engine {
class Texture;
}

namespace ui {

struct ComponentDescription;

class Package {
 public:
  static constexpr std::string_view kExtension = "_fui.bytes";
  static constexpr std::string_view kUrlScheme = "ui://";
  // Limits a description must keep; beyond them it is malformed.
  static constexpr size_t kMaxDescriptionBytes = 4 << 20;
  static constexpr size_t kMaxObjects = 65536;
  // How deeply components may reference one another (also stops cycles).
  static constexpr int kMaxNesting = 32;
  // The largest `fontSize` a description may give, in pixels.
  static constexpr double kMaxFontSize = 512;

  // Answers the bytes of a resource name, or none.
  using ResourceLoader = std::function<std::optional<std::string>(const std::string& name)>;
  using UnloadHook = std::function<void(const std::string& name)>;
  // Answers the texture of an `image` path, or null.
  using ImageLoader =
      std::function<std::shared_ptr<const engine::Texture>(const std::string& path)>;

  ~Package();

  static void SetResourceLoader(ResourceLoader loader);
  static void SetUnloadHook(UnloadHook hook);
  // Where `image` properties are read from when an object is created: the
  // image loader (the resource manager installs one), else a built-in
  // resource of that name.
  static void SetImageLoader(ImageLoader loader);

  static Package* AddPackage(std::string_view path);
  // Adds a package from a description at hand, registered under `path`.
  static Package* AddPackage(std::string_view path, std::string_view description);
  static Package* GetByName(std::string_view name);
  static Package* GetByPath(std::string_view path);
  // Removes the package of that name or path; nothing when there is none.
  static void RemovePackage(std::string_view name_or_path);
  static void RemoveAllPackages();
  static std::vector<std::string> PackageNames();

  // A new object, or null when the package or component is unknown. Raises
  // InvalidDataException when components nest deeper than kMaxNesting.
  static std::shared_ptr<Element> CreateObject(std::string_view package,
                                               std::string_view component);
  static std::shared_ptr<Element> CreateObjectFromURL(std::string_view url);

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool HasComponent(std::string_view component) const;

 private:
  Package() = default;
  static std::unique_ptr<Package> Parse(std::string_view path, std::string_view text);
  const ComponentDescription* Find(std::string_view component) const;
  std::shared_ptr<Element> Create(const ComponentDescription& description, int depth) const;

  std::string name_;
  std::string path_;
  std::vector<std::unique_ptr<ComponentDescription>> components_;
};

}  // namespace ui
