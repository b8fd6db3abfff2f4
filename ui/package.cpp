/*
 * Turns JSON package descriptions into live UI elements. AddPackage gets the text from the
 * resource loader or the built-in resources, Parse checks it and builds a ComponentDescription per
 * component, and the package joins one process-wide registry. CreateObject finds a description
 * there by package and component name, and Create builds the element tree from it, recursing into
 * children that copy other components. A faulty description throws InvalidDataException naming the
 * package and the place, while CreateObject answers null for an unknown package or component. A
 * package must be added before an object that refers to it is created.
 */
#include "ui/package.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/errors.h"
#include "common/json.h"
#include "engine/log.h"
#include "engine/texture.h"
#include "ui/builtin_resources.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/graph.h"
#include "ui/list.h"
#include "ui/slider.h"
#include "ui/text_field.h"

namespace ui {

// Kind and the description structs stand outside the unnamed namespace because Package's own
// members Find and Create name ComponentDescription.
enum class Kind { Component, Text, Button, Slider, List, Graph };

// Serves both for a component's own properties and for a child placed in it. An empty optional
// means the property was not given, so ApplyProperties leaves the element's value alone. A child's
// `kind` counts only while `src` is empty; otherwise the copied component decides the kind.
struct ObjectDescription {
  std::string name;
  Kind kind = Kind::Component;
  std::string src;  // a component of this package, or a "ui://" URL
  std::optional<float> x, y, width, height;
  std::optional<bool> visible;
  std::optional<std::string> text, title, default_item;
  std::optional<double> min, max, value;
  std::string page_controller;
  std::set<int> pages;
  // Style properties: each one given overrides the copied component's.
  std::optional<engine::Color> color, background;
  std::optional<float> font_size, radius;
  std::optional<TextAlign> align;
  std::optional<std::string> image;
  std::optional<int> columns;
};

struct ControllerDescription {
  std::string name;
  std::vector<std::string> pages;
};

struct ComponentDescription {
  ObjectDescription self;
  std::vector<ControllerDescription> controllers;
  std::vector<ObjectDescription> children;
};

namespace {

struct Registry {
  // Held by pointer, so the Package* that AddPackage gives out stays valid when the vector grows,
  // until that package is removed.
  std::vector<std::unique_ptr<Package>> packages;
  Package::ResourceLoader loader;
  Package::ImageLoader image_loader;
  Package::UnloadHook unload;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Reads one description, naming the package and the place of any fault.
class Reader {
 public:
  explicit Reader(std::string_view path) : path_(path) {}

  // Always throws, so the readers may use a value right after the check that calls this.
  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    throw common::InvalidDataException("UI package " + path_ + ": " + where + ": " + what);
  }

  const common::Json* Member(const common::Json& obj, const char* key,
                             const std::string& where) const {
    if (!obj.IsObject()) Fail(where, "must be an object");
    return obj.Find(key);
  }

  // An absent key gives nullopt, while a key with a value of the wrong type fails. Number, Length,
  // Bool, Color and Bounded keep the same rule.
  std::optional<std::string> String(const common::Json& obj, const char* key,
                                    const std::string& where) const {
    const common::Json* v = Member(obj, key, where);
    if (v == nullptr) return std::nullopt;
    if (!v->IsString()) Fail(where, std::string("'") + key + "' must be a string");
    return v->AsString();
  }

  std::optional<double> Number(const common::Json& obj, const char* key,
                               const std::string& where) const {
    const common::Json* v = Member(obj, key, where);
    if (v == nullptr) return std::nullopt;
    // NaN has to be refused here: comparisons with it are false, so it would pass the range tests
    // in Length and Bounded.
    if (!v->IsNumber() || !std::isfinite(v->AsDouble())) {
      Fail(where, std::string("'") + key + "' must be a finite number");
    }
    return v->AsDouble();
  }

  std::optional<float> Length(const common::Json& obj, const char* key,
                              const std::string& where) const {
    std::optional<double> n = Number(obj, key, where);
    if (!n) return std::nullopt;
    if (std::fabs(*n) > 1e6) Fail(where, std::string("'") + key + "' is out of range");
    return static_cast<float>(*n);
  }

  std::optional<bool> Bool(const common::Json& obj, const char* key,
                           const std::string& where) const {
    const common::Json* v = Member(obj, key, where);
    if (v == nullptr) return std::nullopt;
    if (!v->IsBool()) Fail(where, std::string("'") + key + "' must be true or false");
    return v->AsBool();
  }

  const common::JsonArray& Array(const common::Json& obj, const char* key,
                                 const std::string& where) const {
    // Static because an absent key returns a reference to it, which must outlive the call.
    static const common::JsonArray kEmpty;
    const common::Json* v = Member(obj, key, where);
    if (v == nullptr) return kEmpty;
    if (!v->IsArray()) Fail(where, std::string("'") + key + "' must be an array");
    return v->AsArray();
  }

  std::optional<engine::Color> Color(const common::Json& obj, const char* key,
                                     const std::string& where) const {
    std::optional<std::string> text = String(obj, key, where);
    if (!text) return std::nullopt;
    std::optional<engine::Color> color = Style::ParseColor(*text);
    if (!color)
      Fail(where, std::string("'") + key + "' must be a colour \"#RRGGBB\" or \"#RRGGBBAA\"");
    return color;
  }

  // A number from `low` to `high`.
  std::optional<float> Bounded(const common::Json& obj, const char* key, double low, double high,
                               const std::string& where) const {
    std::optional<double> n = Number(obj, key, where);
    if (!n) return std::nullopt;
    if (*n < low || *n > high) {
      Fail(where, std::string("'") + key + "' must be from " + Plain(low) + " to " + Plain(high));
    }
    return static_cast<float>(*n);
  }

  std::string Name(const common::Json& obj, const std::string& where) const {
    std::optional<std::string> name = String(obj, "name", where);
    if (!name || name->empty()) Fail(where, "'name' is missing");
    return *name;
  }

 private:
  static std::string Plain(double n) {
    // std::to_string writes six decimals, so 1 starts as "1.000000" and ends as "1". The decimal
    // point stops the stripping, so 1000000 keeps its own zeros.
    std::string text = std::to_string(n);
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
    return text;
  }

  std::string path_;
};

Kind ParseKind(const Reader& r, const std::string& text, const std::string& where, bool top_level) {
  static const std::pair<const char*, Kind> kKinds[] = {
      {"component", Kind::Component}, {"button", Kind::Button}, {"slider", Kind::Slider},
      {"list", Kind::List},           {"text", Kind::Text},     {"graph", Kind::Graph},
  };
  for (const auto& [word, kind] : kKinds) {
    if (text != word) continue;
    // Create adds a top-level component's controllers and children through asCom(), which is null
    // for a graph, as Graph is not a Component. The break leads to the same failure as an unknown
    // word.
    if (top_level && (kind == Kind::Text || kind == Kind::Graph)) break;
    return kind;
  }
  r.Fail(where, "unknown type '" + text + "'");
}

void ReadProperties(const Reader& r, const common::Json& obj, const std::string& where,
                    ObjectDescription& d) {
  d.x = r.Length(obj, "x", where);
  d.y = r.Length(obj, "y", where);
  d.width = r.Length(obj, "width", where);
  d.height = r.Length(obj, "height", where);
  // Length lets negative numbers through because x and y may be negative, so the sizes need their
  // own test.
  if ((d.width && *d.width < 0) || (d.height && *d.height < 0)) {
    r.Fail(where, "a size must not be negative");
  }
  d.visible = r.Bool(obj, "visible", where);
  d.text = r.String(obj, "text", where);
  d.title = r.String(obj, "title", where);
  d.default_item = r.String(obj, "defaultItem", where);
  // Given alone, a min of 150 fails below, being above the default max of 100.
  d.min = r.Number(obj, "min", where);
  d.max = r.Number(obj, "max", where);
  d.value = r.Number(obj, "value", where);
  // A range given in part completes with the default 0 .. 100.
  if (d.min.value_or(0) > d.max.value_or(100)) r.Fail(where, "'min' is above 'max'");
  d.color = r.Color(obj, "color", where);
  d.background = r.Color(obj, "background", where);
  d.font_size = r.Bounded(obj, "fontSize", 1, Package::kMaxFontSize, where);
  d.radius = r.Bounded(obj, "radius", 0, 1e6, where);
  if (std::optional<std::string> align = r.String(obj, "align", where)) {
    d.align = Style::ParseAlign(*align);
    if (!d.align) r.Fail(where, "'align' must be \"left\", \"center\" or \"right\"");
  }
  d.image = r.String(obj, "image", where);
  if (d.image && d.image->empty()) r.Fail(where, "'image' must not be empty");
  if (std::optional<double> columns = r.Number(obj, "columns", where)) {
    // Tested before the cast, so 2.5 and 0 are refused and the conversion to int can neither drop
    // a fraction nor overflow.
    if (*columns != std::floor(*columns) || *columns < 1 || *columns > 1024) {
      r.Fail(where, "'columns' must be a whole number from 1 to 1024");
    }
    d.columns = static_cast<int>(*columns);
  }
}

// The texture of an `image` property: the image loader's, else a built-in
// resource of that name decoded; a missing picture is told to the log and
// leaves the element without one, as a missing font would.
std::shared_ptr<const engine::Texture> LoadImage(const std::string& path) {
  if (const auto& loader = TheRegistry().image_loader) {
    // A loader that answers null does not end the search; the built-in resources are tried next.
    if (auto texture = loader(path)) return texture;
  }
  if (auto builtin = BuiltinResources::Find(path)) {
    auto texture = std::make_shared<engine::Texture>(1, 1);
    const auto* data = reinterpret_cast<const uint8_t*>(builtin->data());
    if (texture->LoadImage(std::span<const uint8_t>(data, builtin->size()))) return texture;
  }
  engine::Log::Warning("[UI] image " + path + " not found");
  return nullptr;
}

bool HasStyle(const ObjectDescription& d) {
  return d.color || d.background || d.font_size || d.radius || d.align || d.image;
}

void ApplyStyle(const ObjectDescription& d, Element& e) {
  // set_style counts a change on each call, so an element without style properties is left alone.
  if (!HasStyle(d)) return;
  // Starting from the present style keeps what is not given: if a component has a colour and font
  // size 20, a child that copies it and gives only font size 30 keeps the colour.
  Style style = e.style();
  if (d.color) style.color = d.color;
  if (d.background) style.background = d.background;
  if (d.font_size) style.fontSize = d.font_size;
  if (d.radius) style.radius = d.radius;
  if (d.align) style.align = d.align;
  if (d.image) {
    style.imagePath = *d.image;
    style.image = LoadImage(*d.image);
    // A picture that did not load arrives here as null, which also removes one taken over from the
    // copied component.
    if (Graph* g = e.asGraph()) g->SetTexture(style.image);
  }
  e.set_style(std::move(style));
}

std::shared_ptr<Element> MakeElement(Kind kind) {
  switch (kind) {
    case Kind::Component:
      return std::make_shared<Component>();
    case Kind::Text:
      return std::make_shared<TextField>();
    case Kind::Button:
      return std::make_shared<Button>();
    case Kind::Slider:
      return std::make_shared<Slider>();
    case Kind::List:
      return std::make_shared<List>();
    case Kind::Graph:
      return std::make_shared<Graph>();
  }
  return nullptr;
}

// Runs twice on a child that copies a component: first inside the nested Create with the
// component's own properties, then with the child's, so the child's win.
void ApplyProperties(const ObjectDescription& d, Element& e) {
  if (!d.name.empty()) e.set_name(d.name);
  // Giving one coordinate keeps the other: y 40 alone moves an element at 10, 20 to 10, 40.
  if (d.x || d.y) e.SetXY(d.x.value_or(e.x()), d.y.value_or(e.y()));
  if (d.width || d.height) e.SetSize(d.width.value_or(e.width()), d.height.value_or(e.height()));
  if (d.visible) e.set_visible(*d.visible);
  if (TextField* t = e.asTextField(); t != nullptr && d.text) t->set_text(*d.text);
  if (Button* b = e.asButton(); b != nullptr && d.title) b->set_title(*d.title);
  if (Slider* s = e.asSlider()) {
    // The range goes in before the value, so set_value runs with the new range in place.
    if (d.min || d.max) s->SetRange(d.min.value_or(s->min()), d.max.value_or(s->max()));
    if (d.value) s->set_value(*d.value);
  }
  if (List* l = e.asList()) {
    if (d.default_item) l->set_defaultItem(*d.default_item);
    if (d.columns) l->set_columns(*d.columns);
  }
  ApplyStyle(d, e);
}

// Both views point into the text given to ParseUrl and are valid only as long as that text is.
struct ParsedUrl {
  std::string_view package;
  std::string_view component;
};

std::optional<ParsedUrl> ParseUrl(std::string_view url) {
  if (!url.starts_with(Package::kUrlScheme)) return std::nullopt;
  url.remove_prefix(Package::kUrlScheme.size());
  size_t slash = url.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == url.size()) {
    return std::nullopt;
  }
  return ParsedUrl{url.substr(0, slash), url.substr(slash + 1)};
}

// Shared by one CreateObject call and everything it nests.
thread_local size_t g_objects_created = 0;

}  // namespace

// Defined where ComponentDescription is complete, as destroying the pointers in components_
// requires.
Package::~Package() = default;

void Package::SetResourceLoader(ResourceLoader loader) { TheRegistry().loader = std::move(loader); }

void Package::SetImageLoader(ImageLoader loader) { TheRegistry().image_loader = std::move(loader); }

void Package::SetUnloadHook(UnloadHook hook) { TheRegistry().unload = std::move(hook); }

std::unique_ptr<Package> Package::Parse(std::string_view path, std::string_view text) {
  Reader r(path);
  if (text.size() > kMaxDescriptionBytes) r.Fail("description", "too large");
  common::Json doc;
  try {
    doc = common::Json::Parse(text);
  } catch (const common::Exception& e) {
    r.Fail("description", std::string("not valid JSON (") + e.what() + ")");
  }
  auto package = std::unique_ptr<Package>(new Package);
  package->path_ = std::string(path);
  package->name_ = r.Name(doc, "package");
  // ParseUrl splits at the first slash, so no URL could reach a package with a slash in its name.
  if (package->name_.find('/') != std::string::npos) r.Fail("package", "'name' holds a '/'");

  size_t objects = 0;
  for (const common::Json& c : r.Array(doc, "components", "package")) {
    auto desc = std::make_unique<ComponentDescription>();
    std::string where = "component " + r.Name(c, "component");
    desc->self.name = r.Name(c, where);
    desc->self.kind = ParseKind(r, r.String(c, "type", where).value_or("component"), where, true);
    ReadProperties(r, c, where, desc->self);
    // Find sees only the components stored so far, and this one is not yet among them, so a hit is
    // a duplicate.
    if (package->Find(desc->self.name) != nullptr) r.Fail(where, "defined twice");

    for (const common::Json& ctl : r.Array(c, "controllers", where)) {
      ControllerDescription cd;
      std::string cwhere = where + ", controller " + r.Name(ctl, where + ", controller");
      cd.name = r.Name(ctl, cwhere);
      for (const common::Json& page : r.Array(ctl, "pages", cwhere)) {
        if (!page.IsString()) r.Fail(cwhere, "a page name must be a string");
        cd.pages.push_back(page.AsString());
      }
      if (cd.pages.empty()) r.Fail(cwhere, "has no pages");
      desc->controllers.push_back(std::move(cd));
    }

    for (const common::Json& ch : r.Array(c, "children", where)) {
      // Counts the children of all the package's components together, not those of one component.
      if (++objects > kMaxObjects) r.Fail(where, "too many children");
      ObjectDescription od;
      std::string chwhere = where + ", child " + r.Name(ch, where + ", child");
      od.name = r.Name(ch, chwhere);
      od.kind = ParseKind(r, r.String(ch, "type", chwhere).value_or("component"), chwhere, false);
      od.src = r.String(ch, "src", chwhere).value_or("");
      ReadProperties(r, ch, chwhere, od);
      if (const common::Json* show = r.Member(ch, "showOn", chwhere)) {
        std::string swhere = chwhere + ", showOn";
        // A missing 'controller' becomes an empty string. That matches nothing, because Name
        // refuses empty controller names, and so fails as unknown.
        od.page_controller = r.String(*show, "controller", swhere).value_or("");
        auto ctl = std::find_if(
            desc->controllers.begin(), desc->controllers.end(),
            [&](const ControllerDescription& d) { return d.name == od.page_controller; });
        if (ctl == desc->controllers.end()) r.Fail(swhere, "unknown controller");
        for (const common::Json& page : r.Array(*show, "pages", swhere)) {
          // A controller with 3 pages accepts 0 to 2. Repeated pages collapse in the set, and an
          // absent or empty list leaves the child shown on no page.
          if (!page.IsInteger() || page.AsInt64() < 0 ||
              page.AsInt64() >= static_cast<int64_t>(ctl->pages.size())) {
            r.Fail(swhere, "a page must be an index of the controller");
          }
          od.pages.insert(static_cast<int>(page.AsInt64()));
        }
      }
      desc->children.push_back(std::move(od));
    }
    package->components_.push_back(std::move(desc));
  }
  // References inside the package must resolve now; other packages' are
  // resolved when an object is created.
  for (const auto& desc : package->components_) {
    // Checked once all components are stored, so a child may refer to one defined later.
    // Components that contain each other pass this check and are stopped by the limits in Create.
    for (const ObjectDescription& od : desc->children) {
      if (!od.src.empty() && !od.src.starts_with(kUrlScheme) && package->Find(od.src) == nullptr) {
        r.Fail("component " + desc->self.name + ", child " + od.name,
               "'src' names no component of this package");
      }
      if (!od.src.empty() && od.src.starts_with(kUrlScheme) && !ParseUrl(od.src)) {
        r.Fail("component " + desc->self.name + ", child " + od.name, "'src' is not a ui:// URL");
      }
    }
  }
  return package;
}

Package* Package::AddPackage(std::string_view path) {
  if (Package* existing = GetByPath(path)) return existing;
  std::string resource = std::string(path) + std::string(kExtension);
  std::optional<std::string> bytes;
  // The installed loader is asked first; if it has nothing, the built-in resources get their turn.
  if (const auto& loader = TheRegistry().loader) bytes = loader(resource);
  if (!bytes) {
    if (auto builtin = BuiltinResources::Find(resource)) bytes = std::string(*builtin);
  }
  if (!bytes) throw common::FileNotFoundException("UI package not found: " + std::string(path));
  return AddPackage(path, *bytes);
}

Package* Package::AddPackage(std::string_view path, std::string_view description) {
  // For a path already added, the new description is ignored and the first package is returned.
  if (Package* existing = GetByPath(path)) return existing;
  std::unique_ptr<Package> package = Parse(path, description);
  // URLs find packages by name, so two paths may not bring the same name. On the throw the newly
  // parsed package is discarded and the registry stays as it was.
  if (Package* same = GetByName(package->name_)) {
    throw common::InvalidDataException("UI package " + std::string(path) + ": name " +
                                       package->name_ + " is already added from " + same->path_);
  }
  auto& packages = TheRegistry().packages;
  packages.push_back(std::move(package));
  return packages.back().get();
}

Package* Package::GetByName(std::string_view name) {
  for (const auto& p : TheRegistry().packages) {
    if (p->name_ == name) return p.get();
  }
  return nullptr;
}

Package* Package::GetByPath(std::string_view path) {
  for (const auto& p : TheRegistry().packages) {
    if (p->path_ == path) return p.get();
  }
  return nullptr;
}

void Package::RemovePackage(std::string_view name_or_path) {
  auto& packages = TheRegistry().packages;
  auto it = std::find_if(packages.begin(), packages.end(), [&](const auto& p) {
    return p->name_ == name_or_path || p->path_ == name_or_path;
  });
  if (it == packages.end()) return;
  packages.erase(it);
  if (const auto& unload = TheRegistry().unload) {
    unload(std::string(name_or_path) + std::string(kExtension));
  }
}

void Package::RemoveAllPackages() {
  // With the registry emptied first, a hook that looks up one of these packages finds none, while
  // the local vector keeps their paths readable until the hooks have run.
  auto packages = std::move(TheRegistry().packages);
  TheRegistry().packages.clear();
  if (const auto& unload = TheRegistry().unload) {
    for (const auto& p : packages) unload(p->path_ + std::string(kExtension));
  }
}

std::vector<std::string> Package::PackageNames() {
  std::vector<std::string> names;
  for (const auto& p : TheRegistry().packages) names.push_back(p->name_);
  return names;
}

bool Package::HasComponent(std::string_view component) const { return Find(component) != nullptr; }

const ComponentDescription* Package::Find(std::string_view component) const {
  for (const auto& c : components_) {
    if (c->self.name == component) return c.get();
  }
  return nullptr;
}

std::shared_ptr<Element> Package::CreateObject(std::string_view package,
                                               std::string_view component) {
  Package* p = GetByName(package);
  if (p == nullptr) return nullptr;
  const ComponentDescription* d = p->Find(component);
  if (d == nullptr) return nullptr;
  // Nested components are built through Create, not CreateObject, so one count covers the whole
  // tree and restarts only here.
  g_objects_created = 0;
  return p->Create(*d, 0);
}

std::shared_ptr<Element> Package::CreateObjectFromURL(std::string_view url) {
  std::optional<ParsedUrl> parsed = ParseUrl(url);
  if (!parsed) return nullptr;
  return CreateObject(parsed->package, parsed->component);
}

std::shared_ptr<Element> Package::Create(const ComponentDescription& d, int depth) const {
  Reader r(path_);
  // A component that contains itself, directly or through others, ends at this limit or the next
  // instead of recursing without end.
  if (depth > kMaxNesting) r.Fail("component " + d.self.name, "components nest too deeply");
  if (++g_objects_created > kMaxObjects) r.Fail("component " + d.self.name, "too many objects");
  std::shared_ptr<Element> element = MakeElement(d.self.kind);
  // This URL leads back to the same description through CreateObjectFromURL, and List uses it as
  // the pool key.
  element->set_resourceURL(std::string(kUrlScheme) + name_ + "/" + d.self.name);
  ApplyProperties(d.self, *element);
  element->set_name(d.self.name);
  Component* com = element->asCom();
  // Controllers come before the children, whose page conditions look them up by name.
  for (const ControllerDescription& cd : d.controllers) {
    com->AddController(std::make_shared<Controller>(cd.name, cd.pages));
  }
  for (const ObjectDescription& od : d.children) {
    std::shared_ptr<Element> child;
    if (od.src.empty()) {
      child = MakeElement(od.kind);
    } else {
      const Package* owner = this;
      std::string_view component = od.src;
      // A plain component name gives nullopt here and is looked up in this package, while a URL
      // switches to the package it names.
      if (auto url = ParseUrl(od.src)) {
        owner = GetByName(url->package);
        component = url->component;
      }
      // A package that has not been added and a component it lacks both end as null, and the whole
      // creation fails.
      const ComponentDescription* ref = owner != nullptr ? owner->Find(component) : nullptr;
      if (ref == nullptr) {
        r.Fail("component " + d.self.name + ", child " + od.name, "unknown " + od.src);
      }
      // Called on the owner, so plain `src` names inside the copied component are looked up in its
      // own package.
      child = owner->Create(*ref, depth + 1);
    }
    ApplyProperties(od, *child);
    if (!od.page_controller.empty()) {
      child->SetPageCondition(com->GetControllerShared(od.page_controller), od.pages);
    }
    // The child joins last, so a List, which lays out whenever its children change, already finds
    // the child's final size.
    com->AddChild(std::move(child));
  }
  return element;
}

}  // namespace ui
