/*
 * Converts a tree of typed values to bytes or JSON text and back, in four recursive walks that
 * share the same shape. In each walk a value function picks the form for one value and hands
 * nested containers to an object or array function, which calls it again per entry. The public
 * methods start a walk at depth 1, and the value functions refuse to descend past kMaxDepth, so
 * the limit is enforced at that single point of a walk. Both decoding walks also pass one Budget
 * by reference through the whole tree, so sibling and nested values draw on the same allowance.
 */
#include "net/t_data_serializer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/json.h"
#include "net/t_array_lite.h"
#include "net/t_object_lite.h"

namespace nimbra::client {
namespace {

// Taken from the enum as constants so that the encoders can write them and DecodeValue can use
// them as case labels; the two directions then cannot drift apart on container codes.
constexpr uint8_t kObjectCode = static_cast<uint8_t>(TDataType::TOBJECT);
constexpr uint8_t kArrayCode = static_cast<uint8_t>(TDataType::TARRAY);
// The smallest encodings of an object entry (empty key, then a NULL code)
// and of an array element (a NULL code).
constexpr int32_t kMinEntryBytes = 3;
constexpr int32_t kMinElementBytes = 1;
// Room made up front for a container's entries. A count is only a claim
// until its entries have been read: nested containers each claiming 32767
// entries would otherwise reserve far more memory than the document holds.
constexpr int32_t kMaxReserve = 256;

// The argument completes the sentence "Can't ...", so callers pass a verb with its object, such as
// "decode an Array".
[[noreturn]] void ThrowTooDeep(const char* what) {
  throw common::InvalidDataException(std::string("Can't ") + what + ". Nesting is deeper than " +
                                     std::to_string(TDataSerializer::kMaxDepth) + " levels");
}

// Guards the narrowing to the signed 16-bit count field: 32767 passes and 32768 throws. Without
// the check 32768 would be cast to -32768, which the decoders reject as a negative size. Just the
// upper bound is tested, so the caller must pass a size that is not negative.
int16_t CheckedCount(int32_t count) {
  if (count > std::numeric_limits<int16_t>::max()) {
    throw common::OverflowException("Arithmetic operation resulted in an overflow.");
  }
  return static_cast<int16_t>(count);
}

// ---- binary encoding ----

void EncodeObject(const ITObject& obj, ByteArray& out, int depth);
void EncodeArray(const ITArray& arr, ByteArray& out, int depth);

// A wrapper whose value is not of its tag's kind (no value included)
// cannot be written.
[[noreturn]] void ThrowUnwritable(const TDataWrapper& w) {
  // The held kind is named by reading the variant's alternative index as a TDataType. This works
  // as long as the variant lists its alternatives in the order of the enum's values, so a new type
  // has to be added at the same place in both.
  const std::string held = w.hasValue()
                               ? TDataTypeName(static_cast<TDataType>(w.getObject().index()))
                               : std::string("no value");
  throw common::InvalidCastException("Specified cast is not valid: a " +
                                     TDataTypeName(w.getTypeId()) + " value holding " + held);
}

// Requires the exact alternative and does no numeric conversion: a wrapper tagged LONG that holds
// an int32_t throws instead of being widened. The result refers into the wrapper and is valid
// while the wrapper is unchanged.
template <typename T>
const T& Held(const TDataWrapper& w) {
  if (const T* v = std::get_if<T>(&w.getObject())) return *v;
  ThrowUnwritable(w);
}

// Writes a type code, then the value in the width that the code implies. The literal codes 0 to 9
// must match the cases in DecodeValue, since they are the wire format. The tag decides the form,
// and the held value must agree with it; for NULL_ the held value is not looked at. `depth` is the
// level of the container that holds this value.
void EncodeValue(const TDataWrapper& w, ByteArray& out, int depth) {
  const TDataType type = w.getTypeId();
  switch (type) {
    case TDataType::NULL_:
      out.writeByte(0);
      return;
    case TDataType::BOOL:
      out.writeByte(1);
      out.writeBool(Held<bool>(w));
      return;
    case TDataType::BYTE:
      out.writeByte(2);
      out.writeByte(Held<uint8_t>(w));
      return;
    case TDataType::SHORT:
      out.writeByte(3);
      out.writeShort(Held<int16_t>(w));
      return;
    case TDataType::INT:
      out.writeByte(4);
      out.writeInt(Held<int32_t>(w));
      return;
    case TDataType::LONG:
      out.writeByte(5);
      out.writeLong(Held<int64_t>(w));
      return;
    case TDataType::FLOAT:
      out.writeByte(6);
      out.writeFloat(Held<float>(w));
      return;
    case TDataType::DOUBLE:
      out.writeByte(7);
      out.writeDouble(Held<double>(w));
      return;
    case TDataType::STRING: {
      // Checked before the code byte so an overlong text appends nothing.
      // A null text is written like the empty one.
      const std::string* text = std::get_if<std::string>(&w.getObject());
      // No text is accepted here, unlike in the cases that use Held. It comes back from
      // DecodeValue as an empty text, so a binary round trip does not preserve the difference
      // between null and empty.
      if (text == nullptr && w.hasValue()) ThrowUnwritable(w);
      if (text != nullptr && text->size() > std::numeric_limits<uint16_t>::max()) {
        throw common::OverflowException("Arithmetic operation resulted in an overflow.");
      }
      out.writeByte(8);
      if (text == nullptr) {
        out.writeString(nullptr);
      } else {
        out.writeString(*text);
      }
      return;
    }
    case TDataType::BYTE_ARRAY: {
      const common::Bytes& bytes = Held<common::Bytes>(w);
      if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw common::OverflowException("Arithmetic operation resulted in an overflow.");
      }
      out.writeByte(9);
      out.writeInt(static_cast<int32_t>(bytes.size()));
      out.writeBytes(bytes);
      return;
    }
    case TDataType::TARRAY:
      // No code byte is written here because EncodeArray and EncodeObject write their own, as they
      // must for an outermost container. With kMaxDepth at 512, a container at level 512 is
      // written and one at level 513 throws.
      if (depth + 1 > TDataSerializer::kMaxDepth) ThrowTooDeep("encode an Array");
      EncodeArray(*Held<std::shared_ptr<ITArray>>(w), out, depth + 1);
      return;
    case TDataType::TOBJECT:
      if (depth + 1 > TDataSerializer::kMaxDepth) ThrowTooDeep("encode an Object");
      EncodeObject(*Held<std::shared_ptr<ITObject>>(w), out, depth + 1);
      return;
  }
  // Reached by a tag that has no case above. Leaving out a default label lets a compiler warn when
  // an enumerator is not handled.
  throw common::InvalidDataException("Unrecognized type in Object serialization: " +
                                     TDataTypeName(type));
}

// The count goes out before the entries, so size() must equal the number of entries forEachEntry
// visits, or a decoder would lose its place. An object whose one key "a" holds a BOOL takes 8
// bytes: 1 for the code, 2 for the count, 3 for the key and 2 for the value.
void EncodeObject(const ITObject& obj, ByteArray& out, int depth) {
  const int16_t count = CheckedCount(obj.size());
  out.writeByte(kObjectCode);
  out.writeShort(count);
  obj.forEachEntry([&](const std::string& key, const TDataWrapper& value) {
    out.writeString(key);
    EncodeValue(value, out, depth);
  });
}

void EncodeArray(const ITArray& arr, ByteArray& out, int depth) {
  const int32_t size = arr.size();
  out.writeByte(kArrayCode);
  out.writeShort(CheckedCount(size));
  for (int32_t i = 0; i < size; ++i) EncodeValue(arr.get(i), out, depth);
}

// ---- decoding ----

// What a decode may still build; see TDataSerializer::kValueCost.
class Budget {
 public:
  // The full amount is kept beside the remainder for the error message. For a 10-byte document
  // decodeBudget gives 4 * 10 + 16777216 = 16777256, enough for 262144 values at 64 bytes if they
  // have no keys or texts.
  explicit Budget(size_t bytes) : _total(bytes), _left(bytes) {}
  void value() { charge(TDataSerializer::kValueCost); }
  void bytes(size_t count) { charge(count); }

 private:
  void charge(size_t cost) {
    // Compared before subtracting because size_t is unsigned: an overdraft would wrap to a huge
    // remainder and lift the limit. A cost equal to what is left is still accepted.
    if (cost > _left) {
      throw DecodeBudgetException("Can't decode the document. It builds more than " +
                                  std::to_string(_total) + " bytes of values");
    }
    _left -= cost;
  }

  size_t _total;
  size_t _left;
};

// ---- binary decoding ----

std::shared_ptr<TObject> DecodeObject(ByteArray& in, int depth, Budget& budget);
std::shared_ptr<TArray> DecodeArray(ByteArray& in, int depth, Budget& budget);

// Reads one code byte and the value after it. The charge comes before the switch, so a nested
// container pays for itself before its entries are read. The outermost container is not charged,
// because the public methods call DecodeObject or DecodeArray directly.
TDataWrapper DecodeValue(ByteArray& in, int depth, Budget& budget) {
  const uint8_t code = in.readByte();
  budget.value();
  switch (code) {
    case 0:
      return TDataWrapper();
    case 1:
      return TDataWrapper(TDataType::BOOL, in.readBool());
    case 2:
      return TDataWrapper(TDataType::BYTE, in.readByte());
    case 3:
      return TDataWrapper(TDataType::SHORT, in.readShort());
    case 4:
      return TDataWrapper(TDataType::INT, in.readInt());
    case 5:
      return TDataWrapper(TDataType::LONG, in.readLong());
    case 6:
      return TDataWrapper(TDataType::FLOAT, in.readFloat());
    case 7:
      return TDataWrapper(TDataType::DOUBLE, in.readDouble());
    case 8: {
      std::string text = in.readString();
      budget.bytes(text.size());
      return TDataWrapper(TDataType::STRING, std::move(text));
    }
    case 9: {
      const int32_t length = in.readInt();
      // The sign is tested first, since a negative length would pass the comparison with the
      // remaining bytes and then turn into an enormous size_t in the budget charge. Both tests and
      // the charge precede readBytes, so a false length fails before the copy is made.
      if (length < 0) {
        throw common::InvalidDataException("Array negative size: " + std::to_string(length));
      }
      if (length > in.bytesAvailable()) {
        throw common::InvalidDataException(
            "Can't decode a byte array. Size exceeds the remaining data: " +
            std::to_string(length));
      }
      budget.bytes(static_cast<size_t>(length));
      return TDataWrapper(TDataType::BYTE_ARRAY, in.readBytes(length));
    }
    case kArrayCode:
      if (depth + 1 > TDataSerializer::kMaxDepth) ThrowTooDeep("decode an Array");
      // Steps back over the code byte just consumed, because DecodeArray and DecodeObject read and
      // check it themselves. Without this they would take the first byte of the count for the type
      // code.
      in.setPosition(in.position() - 1);
      return TDataWrapper(TDataType::TARRAY,
                          std::shared_ptr<ITArray>(DecodeArray(in, depth + 1, budget)));
    case kObjectCode:
      if (depth + 1 > TDataSerializer::kMaxDepth) ThrowTooDeep("decode an Object");
      in.setPosition(in.position() - 1);
      return TDataWrapper(TDataType::TOBJECT,
                          std::shared_ptr<ITObject>(DecodeObject(in, depth + 1, budget)));
    default:
      throw common::InvalidDataException("Unknow DataType ID: " + std::to_string(code));
  }
}

std::shared_ptr<TObject> DecodeObject(ByteArray& in, int depth, Budget& budget) {
  const uint8_t code = in.readByte();
  if (code != kObjectCode) {
    throw common::InvalidDataException(
        "Invalid DataType. Expected: " + TDataTypeName(TDataType::TOBJECT) +
        ", found: " + std::to_string(code));
  }
  const int16_t count = in.readShort();
  if (count < 0) {
    throw common::InvalidDataException("Can't decode Object. Size is negative: " +
                                       std::to_string(count));
  }
  // Widened to 32 bits before multiplying, as 32767 * 3 = 98301 does not fit in 16. A count of 100
  // with 200 bytes left fails here, since 100 entries need at least 300. Passing is no proof that
  // the entries fit: longer ones can still run out of data later.
  if (int32_t{count} * kMinEntryBytes > in.bytesAvailable()) {
    throw common::InvalidDataException("Can't decode Object. Size exceeds the remaining data: " +
                                       std::to_string(count));
  }
  auto obj = std::make_shared<TObject>();
  // A claimed count of 32767 reserves room for 256 entries; the container grows beyond that as
  // further entries are really decoded.
  obj->reserve(std::min<int32_t>(count, kMaxReserve));
  for (int16_t i = 0; i < count; ++i) {
    // Read in a statement of its own because C++ does not fix the order in which function
    // arguments are evaluated, and the key's bytes must be consumed before the value's.
    std::string key = in.readString();
    budget.bytes(key.size());
    obj->put(key, DecodeValue(in, depth, budget));
  }
  return obj;
}

std::shared_ptr<TArray> DecodeArray(ByteArray& in, int depth, Budget& budget) {
  const uint8_t code = in.readByte();
  if (code != kArrayCode) {
    throw common::InvalidDataException(
        "Invalid DataType. Expected: " + TDataTypeName(TDataType::TARRAY) +
        ", found: " + TDataTypeName(TDataType{code}));
  }
  const int16_t count = in.readShort();
  if (count < 0) {
    throw common::InvalidDataException("Can't decode Array. Size is negative: " +
                                       std::to_string(count));
  }
  // An element can be a single byte, so here a count of 100 with 200 bytes left is accepted, where
  // DecodeObject would refuse it.
  if (int32_t{count} * kMinElementBytes > in.bytesAvailable()) {
    throw common::InvalidDataException("Can't decode Array. Size exceeds the remaining data: " +
                                       std::to_string(count));
  }
  auto arr = std::make_shared<TArray>();
  arr->reserve(std::min<int32_t>(count, kMaxReserve));
  for (int16_t i = 0; i < count; ++i) arr->add(DecodeValue(in, depth, budget));
  return arr;
}

// ---- JSON ----

common::Json ObjectToJson(const ITObject& obj, int depth);
common::Json ArrayToJson(const ITArray& arr, int depth);

// A float as the double that has the float's shortest text, so 0.1f is
// written "0.1" rather than the digits of its exact binary value.
double FloatAsDouble(float value) {
  // Infinities and NaN have no decimal digits to go through and are passed on as they are. For a
  // finite value the text is the shortest that reads back as the same float: 0.1f becomes the
  // double 0.1, where a plain cast would give about 0.10000000149.
  if (!std::isfinite(value)) return value;
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  double out = 0;
  std::from_chars(text, end, out);
  return out;
}

// Goes by the held value and ignores the tag, so a wrapper that EncodeValue would refuse for a
// mismatch is still written here. A wrapper with no value becomes a JSON null whatever its tag,
// and JsonToValue rejects null, so such a document cannot be read back by json2object or
// json2array.
common::Json ValueToJson(const TDataWrapper& w, int depth) {
  struct Visitor {
    int depth;
    common::Json operator()(std::monostate) const { return nullptr; }
    common::Json operator()(bool v) const { return v; }
    // Bytes and shorts are widened to a JSON integer, which loses their type: reading the text
    // back gives INT elements.
    common::Json operator()(uint8_t v) const { return int32_t{v}; }
    common::Json operator()(int16_t v) const { return int32_t{v}; }
    common::Json operator()(int32_t v) const { return v; }
    common::Json operator()(int64_t v) const { return v; }
    common::Json operator()(float v) const { return FloatAsDouble(v); }
    common::Json operator()(double v) const { return v; }
    common::Json operator()(const std::string& v) const { return v; }
    common::Json operator()(const common::Bytes& v) const {
      common::JsonArray list;
      list.reserve(v.size());
      for (uint8_t b : v) list.emplace_back(int32_t{b});
      return list;
    }
    common::Json operator()(const std::shared_ptr<ITArray>& v) const {
      if (depth + 1 > TDataSerializer::kMaxDepth) ThrowTooDeep("encode an Array");
      return ArrayToJson(*v, depth + 1);
    }
    common::Json operator()(const std::shared_ptr<ITObject>& v) const {
      if (depth + 1 > TDataSerializer::kMaxDepth) ThrowTooDeep("encode an Object");
      return ObjectToJson(*v, depth + 1);
    }
  };
  return std::visit(Visitor{depth}, w.getObject());
}

common::Json ObjectToJson(const ITObject& obj, int depth) {
  common::JsonObject map;
  map.reserve(static_cast<size_t>(obj.size()));
  obj.forEachEntry([&](const std::string& key, const TDataWrapper& value) {
    map.insert_or_assign(key, ValueToJson(value, depth));
  });
  return map;
}

common::Json ArrayToJson(const ITArray& arr, int depth) {
  const int32_t size = arr.size();
  common::JsonArray list;
  list.reserve(static_cast<size_t>(size));
  for (int32_t i = 0; i < size; ++i) list.push_back(ValueToJson(arr.get(i), depth));
  return list;
}

std::shared_ptr<TObjectLite> JsonToObject(common::Json& json, int depth, Budget& budget);
std::shared_ptr<TArrayLite> JsonToArray(common::Json& json, int depth, Budget& budget);

// Consumes `json` (its texts are moved out).
TDataWrapper JsonToValue(common::Json& json, int depth, Budget& budget) {
  using Type = common::Json::Type;
  // Charged before the type is looked at, as in DecodeValue, so both forms count a value alike.
  budget.value();
  switch (json.type()) {
    case Type::Int32:
      return TDataWrapper(TDataType::INT, json.AsInt32());
    case Type::Int64:
      return TDataWrapper(TDataType::LONG, json.AsInt64());
    case Type::Double:
      return TDataWrapper(TDataType::DOUBLE, json.AsDouble());
    case Type::Bool:
      return TDataWrapper(TDataType::BOOL, json.AsBool());
    case Type::String:
      budget.bytes(json.AsString().size());
      return TDataWrapper(TDataType::STRING, json.AsString());
    case Type::Object:
    case Type::OrderedObject:
      if (depth + 1 > TDataSerializer::kMaxDepth) ThrowTooDeep("decode an Object");
      return TDataWrapper(TDataType::TOBJECT,
                          std::shared_ptr<ITObject>(JsonToObject(json, depth + 1, budget)));
    case Type::Array:
      if (depth + 1 > TDataSerializer::kMaxDepth) ThrowTooDeep("decode an Array");
      return TDataWrapper(TDataType::TARRAY,
                          std::shared_ptr<ITArray>(JsonToArray(json, depth + 1, budget)));
    case Type::Null:
      // Null is the one case that leaves the switch without returning, which is why the message
      // below can name it outright.
      break;
  }
  throw common::InvalidDataException("Unknown DataType! null");
}

std::shared_ptr<TObjectLite> JsonToObject(common::Json& json, int depth, Budget& budget) {
  auto obj = std::make_shared<TObjectLite>();
  // Shared by both loops below, because the two JSON object types differ in their container but
  // their members are converted and charged in the same way.
  auto add = [&](const std::string& key, common::Json& value) {
    budget.bytes(key.size());
    obj->put(key, JsonToValue(value, depth, budget));
  };
  if (json.type() == common::Json::Type::OrderedObject) {
    for (auto& [key, value] : json.AsOrderedObject()) add(key, value);
  } else {
    for (auto& [key, value] : json.AsObject()) add(key, value);
  }
  return obj;
}

std::shared_ptr<TArrayLite> JsonToArray(common::Json& json, int depth, Budget& budget) {
  auto arr = std::make_shared<TArrayLite>();
  common::JsonArray& list = json.AsArray();
  // Not capped by kMaxReserve, unlike the binary decoders: the list is already parsed, so its size
  // is a fact and not a claim.
  arr->reserve(static_cast<int32_t>(list.size()));
  for (common::Json& value : list) arr->add(JsonToValue(value, depth, budget));
  return arr;
}

common::Json ParseDocument(std::string_view text) {
  // Counted in UTF-16 code units, the length script texts report, so "中"
  // is one character long, not three.
  const size_t length = common::Utf16Length(text);
  // Two is the length of "{}" and "[]", the shortest containers. A shorter text, the empty one
  // included, fails here before the parser sees it.
  if (length < 2) {
    throw common::InvalidDataException("Can't decode Object. JSON String is too short. Len: " +
                                       std::to_string(length));
  }
  return common::Json::Parse(text);
}

}  // namespace

const TDataSerializer& TDataSerializer::me() {
  // Built on the first call; the language makes that initialization happen once even when several
  // threads arrive together.
  static const TDataSerializer instance;
  return instance;
}

ByteArray TDataSerializer::object2Binary(const ITObject& obj) const {
  // The buffer is local, so when encoding throws partway the bytes written so far are dropped and
  // the caller gets no partial document.
  ByteArray out;
  EncodeObject(obj, out, 1);
  return out;
}

ByteArray TDataSerializer::array2Binary(const ITArray& arr) const {
  ByteArray out;
  EncodeArray(arr, out, 1);
  return out;
}

std::shared_ptr<ITObject> TDataSerializer::binary2Object(ByteArray& buffer) const {
  return binary2Object(buffer, decodeBudget(static_cast<size_t>(buffer.length())));
}

std::shared_ptr<ITObject> TDataSerializer::binary2Object(ByteArray& buffer, size_t budget) const {
  // The shortest document is an empty container of 3 bytes, a code and a 2-byte count.
  if (buffer.length() <= 2) {
    throw common::InvalidDataException("Can't decode an Object. Byte data is insufficient. Size: " +
                                       std::to_string(buffer.length()) + " byte(s)");
  }
  // The caller's read position is overridden, and after a successful decode it stands just past
  // the document, so bytes that follow can be found from there.
  buffer.setPosition(0);
  Budget left(budget);
  return DecodeObject(buffer, 1, left);
}

std::shared_ptr<ITArray> TDataSerializer::binary2Array(ByteArray& buffer) const {
  return binary2Array(buffer, decodeBudget(static_cast<size_t>(buffer.length())));
}

std::shared_ptr<ITArray> TDataSerializer::binary2Array(ByteArray& buffer, size_t budget) const {
  if (buffer.length() <= 2) {
    throw common::InvalidDataException("Can't decode an Array. Byte data is insufficient. Size: " +
                                       std::to_string(buffer.length()) + " byte(s)");
  }
  buffer.setPosition(0);
  Budget left(budget);
  return DecodeArray(buffer, 1, left);
}

std::string TDataSerializer::object2json(const ITObject& obj) const {
  return ObjectToJson(obj, 1).Write();
}

std::string TDataSerializer::array2json(const ITArray& arr) const {
  return ArrayToJson(arr, 1).Write();
}

std::shared_ptr<ITObject> TDataSerializer::json2object(std::string_view text) const {
  common::Json json = ParseDocument(text);
  if (!json.IsObject()) {
    throw common::InvalidDataException("Can't decode Object. JSON text is not an object: " +
                                       std::string(common::Json::TypeName(json.type())));
  }
  // Counted in bytes, not in the UTF-16 units that ParseDocument checks. Parsing is finished by
  // now, so the budget covers the typed containers built from the parsed tree.
  Budget left(decodeBudget(text.size()));
  return JsonToObject(json, 1, left);
}

std::shared_ptr<ITArray> TDataSerializer::json2array(std::string_view text) const {
  common::Json json = ParseDocument(text);
  if (!json.IsArray()) {
    throw common::InvalidDataException("Can't decode Array. JSON text is not an array: " +
                                       std::string(common::Json::TypeName(json.type())));
  }
  Budget left(decodeBudget(text.size()));
  return JsonToArray(json, 1, left);
}

}  // namespace nimbra::client
