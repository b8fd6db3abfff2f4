// The engine objects an asset bundle hands out, and AssetObject, the one
// handle type through which the shell holds any of them.
//
// Kinds: audio clips (engine/audio_clip.h, decoded from WAV), textures
// (pixels decoded from PNG or JPEG), text assets (raw bytes), prefabs (a
// JSON object tree: every node an object whose optional "name" is a string
// and whose optional "children" is an array of nodes) and fonts (the font
// file's bytes). Every object has a name and can be unloaded, which releases
// its data: an unloaded object stays a valid handle but holds nothing
// (IsUnloaded), the way a destroyed engine object compares to null.
//
// AssetObject compares by identity: two handles are equal when they denote
// the same object. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/encoding.h"
#include "common/json.h"
#include "engine/image_pixels.h"

namespace engine {

class AudioClip;

// The kind of an asset. Object stands for "any kind" when loading.
enum class AssetType : uint8_t {
  Object = 0,
  AudioClip = 1,
  Texture = 2,
  TextAsset = 3,
  Prefab = 4,
  Font = 5
};

const char* AssetTypeName(AssetType type);
// "Object", "AudioClip", "Texture" (also "Texture2D"), "TextAsset", "Prefab"
// (also "GameObject"), "Font"; none for anything else.
std::optional<AssetType> AssetTypeFromName(std::string_view name);

// An entry kept as the bytes stored in the bundle, until unloaded.
class BytesAsset {
 public:
  BytesAsset(std::string name, common::Bytes bytes)
      : name_(std::move(name)), bytes_(std::move(bytes)) {}
  const std::string& name() const { return name_; }
  const common::Bytes& bytes() const { return bytes_; }
  bool IsUnloaded() const { return unloaded_; }
  void Unload() {
    bytes_ = {};
    unloaded_ = true;
  }

 private:
  std::string name_;
  common::Bytes bytes_;
  bool unloaded_ = false;
};

class TextAsset : public BytesAsset {
 public:
  using BytesAsset::BytesAsset;
  std::string text() const { return std::string(bytes().begin(), bytes().end()); }
};

// bytes(): the font file as stored in the bundle (TrueType, OpenType or
// bitmap).
class Font : public BytesAsset {
 public:
  using BytesAsset::BytesAsset;
};

class TextureAsset {
 public:
  TextureAsset(std::string name, ImagePixels image)
      : name_(std::move(name)), image_(std::move(image)) {}
  const std::string& name() const { return name_; }
  const ImagePixels& image() const { return image_; }
  int width() const { return image_.width; }
  int height() const { return image_.height; }
  bool IsUnloaded() const { return unloaded_; }
  void Unload() {
    image_ = {};
    unloaded_ = true;
  }

 private:
  std::string name_;
  ImagePixels image_;
  bool unloaded_ = false;
};

class Prefab {
 public:
  // Throws InvalidDataException when `root` is not an object tree.
  Prefab(std::string name, common::Json root);
  const std::string& name() const { return name_; }
  // The root node; null once unloaded.
  const common::Json& root() const { return root_; }
  bool IsUnloaded() const { return unloaded_; }
  void Unload() {
    root_ = common::Json();
    unloaded_ = true;
  }

  // Checks the node rules above over the whole tree (iteratively).
  static void Validate(const common::Json& root);

 private:
  std::string name_;
  common::Json root_;
  bool unloaded_ = false;
};

template <class T>
struct AssetTraits;
template <>
struct AssetTraits<AudioClip> {
  static constexpr AssetType kType = AssetType::AudioClip;
  static void Unload(AudioClip& clip);
};
template <>
struct AssetTraits<TextureAsset> {
  static constexpr AssetType kType = AssetType::Texture;
  static void Unload(TextureAsset& t) { t.Unload(); }
};
template <>
struct AssetTraits<TextAsset> {
  static constexpr AssetType kType = AssetType::TextAsset;
  static void Unload(TextAsset& t) { t.Unload(); }
};
template <>
struct AssetTraits<Prefab> {
  static constexpr AssetType kType = AssetType::Prefab;
  static void Unload(Prefab& p) { p.Unload(); }
};
template <>
struct AssetTraits<Font> {
  static constexpr AssetType kType = AssetType::Font;
  static void Unload(Font& f) { f.Unload(); }
};

template <class T>
concept AssetKind = requires {
  AssetTraits<T>::kType;
};

class AssetObject {
 public:
  AssetObject() = default;
  AssetObject(std::nullptr_t) {}
  template <AssetKind T>
  AssetObject(std::shared_ptr<T> object)
      : type_(object ? AssetTraits<T>::kType : AssetType::Object),
        object_(std::move(object)),
        unload_(object_ ? &UnloadAs<T> : nullptr) {}

  // Object when empty.
  AssetType type() const { return type_; }
  explicit operator bool() const { return object_ != nullptr; }
  // The object when it is a T, else null.
  template <AssetKind T>
  std::shared_ptr<T> As() const {
    if (!object_ || type_ != AssetTraits<T>::kType) return nullptr;
    return std::static_pointer_cast<T>(object_);
  }
  template <AssetKind T>
  bool Is() const {
    return object_ && type_ == AssetTraits<T>::kType;
  }
  // Releases the object's data (see above); nothing for an empty handle.
  void Unload() const {
    if (unload_) unload_(object_.get());
  }
  const void* identity() const { return object_.get(); }

  friend bool operator==(const AssetObject& a, const AssetObject& b) {
    return a.object_ == b.object_;
  }

 private:
  template <AssetKind T>
  static void UnloadAs(void* p) {
    AssetTraits<T>::Unload(*static_cast<T*>(p));
  }

  AssetType type_ = AssetType::Object;
  std::shared_ptr<void> object_;
  void (*unload_)(void*) = nullptr;
};

}  // namespace engine
