#include "common/json.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <charconv>
#include <limits>
#include <optional>

#include "common/errors.h"

namespace common {
namespace {

// Only needed when from_chars reports a value outside double's range: strtod
// then gives the correctly signed infinity or zero. A private "C" locale keeps
// the result independent of whatever locale the process has set.
double ParseOutOfRangeDouble(const std::string& token) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(token.c_str(), nullptr, c_locale);
}

Json NumberFromToken(std::string_view t) {
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (t.find('.') != std::string_view::npos) {
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) return Json(ParseOutOfRangeDouble(std::string(t)));
    if (ec != std::errc() || end != last) throw FormatException("Invalid JSON number");
    return Json(d);
  }
  // Integers only: an exponent form, or a value beyond 64 bits, is 0.
  if (t.find_first_of("eE") != std::string_view::npos) return Json(int32_t{0});
  int64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last) return Json(int32_t{0});
  if (v >= INT32_MIN && v <= INT32_MAX) return Json(static_cast<int32_t>(v));
  return Json(v);
}

// Whether the value model holds the number token as written: not an integer
// in exponent form or beyond 64 bits (read as 0), nor a decimal beyond the
// range of a double (read as infinite or 0).
bool HeldAsWritten(std::string_view t) {
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (t.find('.') != std::string_view::npos) {
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    return ec == std::errc() && end == last;
  }
  if (t.find_first_of("eE") != std::string_view::npos) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  return ec == std::errc() && end == last;
}

// True when t is exactly one number of the JSON grammar.
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The library reader refuses numbers beyond double's range, which the value
// model accepts (as 0, or as an infinite double). This rewrites every number
// token outside strings into a harmless one of the same length ("0.000"), so
// that the reader accepts the text while every position stays the same; the
// values are then taken from the original text. Tokens shorter than three
// characters are never out of range and are left alone.
void NeutraliseNumbers(std::string& s) {
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() &&
           std::string_view("0123456789+-.eE").find(s[end]) != std::string_view::npos) {
      ++end;
    }
    size_t n = end - i;
    if (n >= 3 && IsJsonNumber(std::string_view(s).substr(i, n))) {
      s.replace(i, n, "0." + std::string(n - 2, '0'));
    }
    i = end;
  }
}

// SAX handler that assembles the value with an explicit stack; together
// with the reader's iterative mode nothing recurses on the input's nesting.
// Number tokens are read from `original` at the stream's position, since the
// reader may be looking at a neutralised copy.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Builder(std::string_view original, const rapidjson::MemoryStream& stream, bool exact)
      : original_(original), stream_(stream), exact_(exact) {}

  bool Null() { return Add(Json()); }
  bool Bool(bool b) { return Add(Json(b)); }
  bool RawNumber(const char*, rapidjson::SizeType n, bool) {
    const std::string_view token = original_.substr(stream_.Tell() - n, n);
    if (exact_ && !HeldAsWritten(token)) {
      unheld_token_ = std::string(token);
      unheld_path_ = Path();
      return false;
    }
    return Add(NumberFromToken(token));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add(Json(std::string(s, n))); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    keys_.back().assign(s, n);
    return true;
  }
  bool StartObject() { return Open(Json::Object()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Json::Array()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  Json TakeRoot() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }
  // The number an exact parse stopped at, and where it stood.
  const std::optional<std::string>& unheld_token() const { return unheld_token_; }
  const std::string& unheld_path() const { return unheld_path_; }

 private:
  bool Open(Json container) {
    if (stack_.size() >= static_cast<size_t>(Json::kMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    Json done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return Add(std::move(done));
  }
  bool Add(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json& top = stack_.back();
    if (top.IsArray()) {
      top.AsArray().push_back(std::move(v));
    } else {
      top.AsObject().insert_or_assign(std::move(keys_.back()), std::move(v));
    }
    return true;
  }

  // Where the next value goes: "screen.width", "raises[2]".
  std::string Path() const {
    std::string path;
    for (size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].IsArray()) {
        path += "[" + std::to_string(stack_[i].AsArray().size()) + "]";
      } else {
        if (!path.empty()) path += '.';
        path += keys_[i];
      }
    }
    return path;
  }

  std::string_view original_;
  const rapidjson::MemoryStream& stream_;
  const bool exact_;
  std::vector<Json> stack_;
  std::vector<std::string> keys_;
  Json root_;
  bool too_deep_ = false;
  std::optional<std::string> unheld_token_;
  std::string unheld_path_;
};

void AppendHex4(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns its length and sets cp, or
// returns 0 for an invalid byte (which the writer shows as U+FFFD).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Printable ASCII other than the quotation mark and the backslash goes out
// as it is.
bool IsPlain(char c) { return c >= 32 && c <= 126 && c != '"' && c != '\\'; }

// Whether all eight bytes of `w` are plain, tested on the whole word: no
// byte below 32, none above 126 (the high-bit bytes included), none equal
// to the quotation mark or the backslash.
bool IsPlainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool below32 = ((w - kOnes * 32) & ~w & kHigh) != 0;
  const bool above126 = (((w & ~kHigh) + kOnes * (127 - 126)) | w) & kHigh;
  return !below32 && !above126 && !hasZero(w ^ (kOnes * '"')) && !hasZero(w ^ (kOnes * '\\'));
}

// The end of the run of plain characters that starts at `i`.
size_t PlainRunEnd(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (!IsPlainWord(w)) break;
    i += 8;
  }
  while (i < s.size() && IsPlain(s[i])) ++i;
  return i;
}

void WriteString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain characters are appended whole rather than one by one.
    const size_t run = PlainRunEnd(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c >= 32 && c <= 126) {
      out += c;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendHex4(out, 0xD800 + (cp >> 10));
      AppendHex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendHex4(out, cp);
    }
    i += n;
  }
  out += '"';
}

void WriteDouble(std::string& out, double d) {
  if (std::isnan(d)) return WriteString(out, "NaN");
  if (std::isinf(d)) return WriteString(out, d > 0 ? "Infinity" : "-Infinity");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  // A whole number of 2^63 or more may come out in fixed form without a
  // point, which reads back as an out-of-range integer (0); the scientific
  // form with a point keeps it a double.
  if (text.find_first_of(".e") == std::string_view::npos && std::fabs(d) >= 0x1p63) {
    auto [sci_end, sci_ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    text = std::string_view(buf, static_cast<size_t>(sci_end - buf));
  }
  size_t e = text.find('e');
  if (e != std::string_view::npos && text.substr(0, e).find('.') == std::string_view::npos) {
    out.append(text.substr(0, e));
    out += ".0";
    out.append(text.substr(e));
  } else {
    out.append(text);
  }
}

template <typename T>
void WriteInteger(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

JsonNumberException::JsonNumberException(std::string path, std::string token)
    : FormatException("JSON number " + token.substr(0, 40) +
                      (path.empty() ? "" : " of \"" + path + "\"") + " cannot be held as written"),
      path_(std::move(path)),
      token_(std::move(token)) {}

Json Json::Parse(std::string_view text) { return ParseText(text, false); }

Json Json::ParseExact(std::string_view text) { return ParseText(text, true); }

Json Json::ParseText(std::string_view text, bool exact) {
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  std::string neutralised;
  std::string_view source = text;
  for (;;) {
    rapidjson::MemoryStream stream(source.data(), source.size());
    Builder builder(text, stream, exact);
    rapidjson::Reader reader;
    rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (builder.unheld_token())
      throw JsonNumberException(builder.unheld_path(), *builder.unheld_token());
    if (builder.too_deep()) {
      throw FormatException("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (result.Code() == rapidjson::kParseErrorNumberTooBig && neutralised.empty()) {
      neutralised.assign(text);
      NeutraliseNumbers(neutralised);
      source = neutralised;
      continue;
    }
    if (result.IsError()) {
      throw FormatException(std::string("Invalid JSON at offset ") +
                            std::to_string(result.Offset()) + ": " +
                            rapidjson::GetParseError_En(result.Code()));
    }
    // The stream reports a zero byte as its end, so text after an embedded
    // NUL would otherwise be ignored.
    if (stream.Tell() != source.size()) {
      throw FormatException("Invalid JSON at offset " + std::to_string(stream.Tell()) +
                            ": The document root must not be followed by other values.");
    }
    return builder.TakeRoot();
  }
}

namespace {

void WriteValue(std::string& out, const Json& v, int depth) {
  if (depth > Json::kMaxDepth) {
    throw FormatException("JSON nested deeper than " + std::to_string(Json::kMaxDepth) + " levels");
  }
  switch (v.type()) {
    case Json::Type::Null:
      out += "null";
      return;
    case Json::Type::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Json::Type::Int32:
      WriteInteger(out, v.AsInt32());
      return;
    case Json::Type::Int64:
      WriteInteger(out, v.AsInt64());
      return;
    case Json::Type::Double:
      WriteDouble(out, v.AsDouble());
      return;
    case Json::Type::String:
      WriteString(out, v.AsString());
      return;
    case Json::Type::Array: {
      out += '[';
      bool first = true;
      for (const Json& item : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::Type::Object:
    case Json::Type::OrderedObject: {
      out += '{';
      bool first = true;
      auto member = [&](const std::string& key, const Json& value) {
        if (!first) out += ',';
        first = false;
        WriteString(out, key);
        out += ':';
        WriteValue(out, value, depth + 1);
      };
      if (v.type() == Json::Type::Object) {
        for (const auto& [key, value] : v.AsObject()) member(key, value);
      } else {
        for (const auto& [key, value] : v.AsOrderedObject()) member(key, value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Json Json::ByteArray(std::span<const uint8_t> bytes) {
  JsonArray list;
  list.reserve(bytes.size());
  for (uint8_t b : bytes) list.emplace_back(int32_t{b});
  return Json(std::move(list));
}

std::string Json::Write() const {
  std::string out;
  WriteTo(out);
  return out;
}

void Json::WriteTo(std::string& out) const { WriteValue(out, *this, 1); }

const char* Json::TypeName(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::Int32:
      return "32-bit integer";
    case Type::Int64:
      return "64-bit integer";
    case Type::Double:
      return "double";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
    case Type::OrderedObject:
      return "ordered object";
  }
  return "unknown";
}

void Json::ThrowOverflow() { throw OverflowException("Integer too large for a JSON value"); }

void Json::ThrowCast(Type wanted) const {
  throw InvalidCastException(std::string("Expected a JSON ") + TypeName(wanted) + " but found " +
                             TypeName(type()));
}

bool Json::AsBool() const {
  if (auto* p = std::get_if<bool>(&v_)) return *p;
  ThrowCast(Type::Bool);
}

int32_t Json::AsInt32() const {
  if (auto* p = std::get_if<int32_t>(&v_)) return *p;
  ThrowCast(Type::Int32);
}

int64_t Json::AsInt64() const {
  if (auto* p = std::get_if<int32_t>(&v_)) return *p;
  if (auto* p = std::get_if<int64_t>(&v_)) return *p;
  ThrowCast(Type::Int64);
}

double Json::AsDouble() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  if (auto* p = std::get_if<int32_t>(&v_)) return *p;
  if (auto* p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  ThrowCast(Type::Double);
}

const std::string& Json::AsString() const {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  ThrowCast(Type::String);
}

const JsonArray& Json::AsArray() const { return Unbox<ArrayBox>(*this, Type::Array); }
JsonArray& Json::AsArray() { return Unbox<ArrayBox>(*this, Type::Array); }
const JsonObject& Json::AsObject() const { return Unbox<ObjectBox>(*this, Type::Object); }
JsonObject& Json::AsObject() { return Unbox<ObjectBox>(*this, Type::Object); }
const JsonOrderedObject& Json::AsOrderedObject() const {
  return Unbox<OrderedBox>(*this, Type::OrderedObject);
}
JsonOrderedObject& Json::AsOrderedObject() { return Unbox<OrderedBox>(*this, Type::OrderedObject); }

const Json* Json::Find(std::string_view key) const {
  if (auto* p = std::get_if<ObjectBox>(&v_)) {
    auto it = (**p).find(key);
    return it == (**p).end() ? nullptr : &it->second;
  }
  if (auto* p = std::get_if<OrderedBox>(&v_)) {
    for (const auto& [k, value] : **p)
      if (k == key) return &value;
    return nullptr;
  }
  ThrowCast(Type::Object);
}

const Json& Json::At(std::string_view key) const {
  if (const Json* v = Find(key)) return *v;
  throw KeyNotFoundException("JSON object has no member \"" + std::string(key) + "\"");
}

Json& Json::Set(std::string key, Json value) {
  if (auto* p = std::get_if<ObjectBox>(&v_)) {
    (**p).insert_or_assign(std::move(key), std::move(value));
    return *this;
  }
  if (auto* p = std::get_if<OrderedBox>(&v_)) {
    for (auto& [k, existing] : **p) {
      if (k == key) {
        existing = std::move(value);
        return *this;
      }
    }
    (**p).emplace_back(std::move(key), std::move(value));
    return *this;
  }
  ThrowCast(Type::Object);
}

Json& Json::Push(Json value) {
  AsArray().push_back(std::move(value));
  return *this;
}

bool operator==(const Json& a, const Json& b) {
  if (a.IsObject() && b.IsObject()) {
    auto size = [](const Json& o) {
      return o.type() == Json::Type::Object ? o.AsObject().size() : o.AsOrderedObject().size();
    };
    if (size(a) != size(b)) return false;
    auto same = [&](const std::string& key, const Json& value) {
      const Json* other = b.Find(key);
      return other && *other == value;
    };
    if (a.type() == Json::Type::Object) {
      for (const auto& [k, v] : a.AsObject())
        if (!same(k, v)) return false;
    } else {
      for (const auto& [k, v] : a.AsOrderedObject())
        if (!same(k, v)) return false;
    }
    return true;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::Type::Null:
      return true;
    case Json::Type::Bool:
      return a.AsBool() == b.AsBool();
    case Json::Type::Int32:
      return a.AsInt32() == b.AsInt32();
    case Json::Type::Int64:
      return a.AsInt64() == b.AsInt64();
    case Json::Type::Double:
      return a.AsDouble() == b.AsDouble();
    case Json::Type::String:
      return a.AsString() == b.AsString();
    case Json::Type::Array:
      return a.AsArray() == b.AsArray();
    default:
      return false;
  }
}

}  // namespace common
