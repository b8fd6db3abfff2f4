// The shell's JSON value model, shared by everything that reads or writes
// JSON (manifests, release configuration, typed documents, script texts).
//
// Reading (Json::Parse): an object becomes a hash map (member order is not
// kept; a repeated key keeps the last value), an array an ordered list. A
// number with a decimal point is a double; one without is a 64-bit integer,
// stored as a 32-bit integer when it fits; a number without a decimal point
// that is not a valid 64-bit integer (an exponent form, or out of range) is
// the 32-bit integer 0. Malformed text, invalid UTF-8 and nesting deeper than
// kMaxDepth throw FormatException; the parser never recurses, so hostile
// input cannot exhaust the stack.
//
// ParseExact reads the same way but refuses, with JsonNumberException
// naming the member path ("screen.width", "raises[2]") and the token, a
// number the model cannot hold as written: an integer in exponent form or
// beyond 64 bits, or a decimal beyond double's range. For hand-written
// input, where 1e999 read as 0 would go unnoticed.
//
// Writing (Write): compact text without spaces. Strings escape '"', '\\',
// \b \f \n \r \t, and every other UTF-16 code unit below 32 or above 126 as
// \u and four lower-case hex digits. Doubles use the shortest text that
// reads back to the same value, always with a decimal point before any
// exponent so that the reader keeps them doubles ("1.0e+20", not "1e+20",
// which would read back as 0). Non-finite doubles, which JSON cannot hold,
// are written as the strings "NaN", "Infinity" and "-Infinity". An ordered
// object is written in its own member order. A moved-from Json is null.
//
// Accessors (AsString, AsArray, ...) throw InvalidCastException naming both
// the wanted and the actual type.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"

namespace common {

// A number ParseExact refuses; path() is "" for a number at the top level.
class JsonNumberException : public FormatException {
 public:
  JsonNumberException(std::string path, std::string token);
  const char* TypeName() const noexcept override { return "FormatException"; }
  const std::string& path() const { return path_; }
  const std::string& token() const { return token_; }

 private:
  std::string path_;
  std::string token_;
};

class Json;

// Transparent hashing so objects can be searched with a string_view.
struct JsonKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using JsonArray = std::vector<Json>;
using JsonObject = std::unordered_map<std::string, Json, JsonKeyHash, std::equal_to<>>;
// An object that keeps the order its members were added in; for writing
// documents whose member order people read (manifests, tool output).
using JsonOrderedObject = std::vector<std::pair<std::string, Json>>;

namespace json_detail {
// A heap cell with value semantics, so the containers above can hold Json
// while Json holds them.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};
}  // namespace json_detail

class Json {
 public:
  enum class Type { Null, Bool, Int32, Int64, Double, String, Array, Object, OrderedObject };

  // Deepest nesting of arrays and objects Parse accepts.
  static constexpr int kMaxDepth = 512;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool v) : v_(v) {}
  Json(int32_t v) : v_(v) {}
  Json(int64_t v) : v_(v) {}
  // Other integer widths keep the smallest of the two integer types that
  // holds them; an unsigned value above INT64_MAX throws OverflowException.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, int32_t> && !std::same_as<T, int64_t>)
      Json(T v)
      : v_(FromInteger(v)) {}
  Json(double v) : v_(v) {}
  Json(std::string v) : v_(std::move(v)) {}
  Json(std::string_view v) : v_(std::string(v)) {}
  Json(const char* v) : v_(std::string(v)) {}
  // Any other pointer would silently become a bool.
  Json(const void*) = delete;
  Json(JsonArray v) : v_(ArrayBox(std::move(v))) {}
  Json(JsonObject v) : v_(ObjectBox(std::move(v))) {}
  Json(JsonOrderedObject v) : v_(OrderedBox(std::move(v))) {}

  Json(const Json&) = default;
  Json(Json&& o) noexcept : v_(std::move(o.v_)) { o.v_ = std::monostate{}; }
  Json& operator=(const Json&) = default;
  Json& operator=(Json&& o) noexcept {
    if (this != &o) {
      v_ = std::move(o.v_);
      o.v_ = std::monostate{};
    }
    return *this;
  }
  ~Json() = default;

  static Json Array() { return Json(JsonArray{}); }
  static Json Object() { return Json(JsonObject{}); }
  static Json OrderedObject() { return Json(JsonOrderedObject{}); }
  // A raw byte array is written as a list of its byte values.
  static Json ByteArray(std::span<const uint8_t> bytes);

  // Parses one JSON text (white space around it allowed, nothing else).
  static Json Parse(std::string_view text);
  static Json ParseExact(std::string_view text);
  // The compact text of this value. Throws FormatException for a value
  // nested deeper than kMaxDepth (only code can build one).
  std::string Write() const;
  void WriteTo(std::string& out) const;

  Type type() const { return static_cast<Type>(v_.index()); }
  static const char* TypeName(Type t);

  bool IsNull() const { return type() == Type::Null; }
  bool IsBool() const { return type() == Type::Bool; }
  bool IsInteger() const { return type() == Type::Int32 || type() == Type::Int64; }
  bool IsNumber() const { return IsInteger() || type() == Type::Double; }
  bool IsString() const { return type() == Type::String; }
  bool IsArray() const { return type() == Type::Array; }
  // True for both object forms.
  bool IsObject() const { return type() == Type::Object || type() == Type::OrderedObject; }

  bool AsBool() const;
  int32_t AsInt32() const;  // Int32 only
  int64_t AsInt64() const;  // either integer type
  double AsDouble() const;  // any number
  const std::string& AsString() const;
  const JsonArray& AsArray() const;
  JsonArray& AsArray();
  const JsonObject& AsObject() const;  // the hash-map form only
  JsonObject& AsObject();
  const JsonOrderedObject& AsOrderedObject() const;
  JsonOrderedObject& AsOrderedObject();

  // Member lookup on either object form; nullptr when the key is absent.
  // Throws InvalidCastException when this is not an object.
  const Json* Find(std::string_view key) const;
  // Member access that throws KeyNotFoundException when the key is absent.
  const Json& At(std::string_view key) const;
  // Adds or replaces a member of either object form (an ordered object keeps
  // a replaced member in its place). Returns *this for chaining.
  Json& Set(std::string key, Json value);
  // Appends to an array. Returns *this for chaining.
  Json& Push(Json value);

  // Structural equality; the two object forms compare by content, and
  // numbers compare by type and value.
  friend bool operator==(const Json& a, const Json& b);

 private:
  using ArrayBox = json_detail::Box<JsonArray>;
  using ObjectBox = json_detail::Box<JsonObject>;
  using OrderedBox = json_detail::Box<JsonOrderedObject>;
  using Value = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, ArrayBox,
                             ObjectBox, OrderedBox>;

  template <typename T>
  static Value FromInteger(T v) {
    if constexpr (std::is_signed_v<T>) {
      if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
      return static_cast<int64_t>(v);
    } else {
      if (v <= static_cast<T>(INT32_MAX)) return static_cast<int32_t>(v);
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX)) ThrowOverflow();
      return static_cast<int64_t>(v);
    }
  }
  // The container in box type B, const or not as `self` is.
  template <typename B, typename Self>
  static auto& Unbox(Self& self, Type wanted) {
    if (auto* p = std::get_if<B>(&self.v_)) return **p;
    self.ThrowCast(wanted);
  }
  static Json ParseText(std::string_view text, bool exact);
  [[noreturn]] static void ThrowOverflow();
  [[noreturn]] void ThrowCast(Type wanted) const;

  Value v_;
};

}  // namespace common
