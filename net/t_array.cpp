/*
 * Keeps an ordered list of values in dataHolder, each wrapped together with its type tag. The add
 * methods wrap a value and append it; the typed getters find the wrapper through _at() and leave
 * the type check and conversion to the tdata_access helpers. Negative indexes throw everywhere,
 * while an index past the end is passed on as a null pointer for the caller to judge. Conversion
 * to and from binary and JSON is left to the shared TDataSerializer.
 */
#include "net/t_array.h"

#include <utility>

#include "common/errors.h"
#include "net/t_data_access.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"

namespace nimbra::client {
namespace {

// Returns a function instead of a string, so the text is built only if the accessor asks for it.
// The index is captured by value.
auto AtIndex(int32_t index) {
  return [index] { return "index " + std::to_string(index); };
}

[[noreturn]] void ThrowIndex() {
  throw common::ArgumentOutOfRangeException(
      "Index was out of range. Must be non-negative and less than the size of the "
      "collection.");
}

}  // namespace

std::shared_ptr<TArray> TArray::newInstance() { return std::make_shared<TArray>(); }

std::shared_ptr<ITArray> TArray::newFromBinaryData(ByteArray& buffer) {
  return TDataSerializer::me().binary2Array(buffer);
}

std::shared_ptr<ITArray> TArray::newFromJson(std::string_view text) {
  return TDataSerializer::me().json2array(text);
}

// With three elements, -1 throws, 2 gives the last wrapper and 3 gives null. The pointer leads
// into the vector, so adding, deleting or reserving may invalidate it.
const TDataWrapper* TArray::_at(int32_t index) const {
  if (index < 0) ThrowIndex();
  return static_cast<size_t>(index) < dataHolder.size() ? &dataHolder[index] : nullptr;
}

void TArray::add(TDataWrapper wrapper) { dataHolder.push_back(std::move(wrapper)); }
void TArray::addBool(bool value) { add(TDataWrapper(TDataType::BOOL, value)); }
void TArray::addByte(uint8_t value) { add(TDataWrapper(TDataType::BYTE, value)); }
void TArray::addDouble(double value) { add(TDataWrapper(TDataType::DOUBLE, value)); }
void TArray::addFloat(float value) { add(TDataWrapper(TDataType::FLOAT, value)); }
void TArray::addInt(int32_t value) { add(TDataWrapper(TDataType::INT, value)); }
void TArray::addLong(int64_t value) { add(TDataWrapper(TDataType::LONG, value)); }
void TArray::addShort(int16_t value) { add(TDataWrapper(TDataType::SHORT, value)); }
// A missing string is still stored as STRING, with an empty value inside, so its place and type
// are kept. addNull() stores an untyped default wrapper instead.
void TArray::addString(std::optional<std::string> value) {
  add(value ? TDataWrapper(TDataType::STRING, std::move(*value))
            : TDataWrapper(TDataType::STRING, std::monostate{}));
}
void TArray::addTArray(std::shared_ptr<ITArray> value) {
  add(TDataWrapper(TDataType::TARRAY, std::move(value)));
}
void TArray::addTObject(std::shared_ptr<ITObject> value) {
  add(TDataWrapper(TDataType::TOBJECT, std::move(value)));
}
void TArray::addByteArray(const ByteArray& buffer) {
  add(TDataWrapper(TDataType::BYTE_ARRAY, buffer.bytes()));
}
void TArray::addNull() { add(TDataWrapper()); }
void TArray::addUtfString(std::optional<std::string> value) { addString(std::move(value)); }

// In the getters of plain values, the C++ type and the tag must be the pair that the matching add
// method stores; changing one side alone breaks the reading of stored elements.
bool TArray::getBool(int32_t index) const {
  return tdata_access::Value<bool>(_at(index), TDataType::BOOL, AtIndex(index));
}
uint8_t TArray::getByte(int32_t index) const {
  return tdata_access::Value<uint8_t>(_at(index), TDataType::BYTE, AtIndex(index));
}
double TArray::getDouble(int32_t index) const {
  return tdata_access::Value<double>(_at(index), TDataType::DOUBLE, AtIndex(index));
}
float TArray::getFloat(int32_t index) const {
  return tdata_access::Value<float>(_at(index), TDataType::FLOAT, AtIndex(index));
}
int32_t TArray::getInt(int32_t index) const {
  return tdata_access::Value<int32_t>(_at(index), TDataType::INT, AtIndex(index));
}
int64_t TArray::getLong(int32_t index) const {
  return tdata_access::Value<int64_t>(_at(index), TDataType::LONG, AtIndex(index));
}
int16_t TArray::getShort(int32_t index) const {
  return tdata_access::Value<int16_t>(_at(index), TDataType::SHORT, AtIndex(index));
}

// The first template argument is the type held in the wrapper and the second is the type returned:
// a byte array is stored as plain Bytes and comes back as a ByteArray. The optional leaves room
// for having no value.
std::optional<ByteArray> TArray::getByteArray(int32_t index) const {
  return tdata_access::Reference<common::Bytes, std::optional<ByteArray>>(
      _at(index), TDataType::BYTE_ARRAY, AtIndex(index));
}
std::shared_ptr<ITArray> TArray::getTArray(int32_t index) const {
  return tdata_access::Reference<std::shared_ptr<ITArray>, std::shared_ptr<ITArray>>(
      _at(index), TDataType::TARRAY, AtIndex(index));
}
std::shared_ptr<ITObject> TArray::getTObject(int32_t index) const {
  return tdata_access::Reference<std::shared_ptr<ITObject>, std::shared_ptr<ITObject>>(
      _at(index), TDataType::TOBJECT, AtIndex(index));
}
std::optional<std::string> TArray::getString(int32_t index) const {
  return tdata_access::Reference<std::string, std::optional<std::string>>(
      _at(index), TDataType::STRING, AtIndex(index));
}
std::optional<std::string> TArray::getUtfString(int32_t index) const { return getString(index); }

// Returns a reference, which cannot stand for a missing element, so an index past the end throws
// here too. The reference is good only until the array changes.
const TDataWrapper& TArray::get(int32_t index) const {
  const TDataWrapper* found = _at(index);
  if (found == nullptr) ThrowIndex();
  return *found;
}

bool TArray::isNull(int32_t index) const {
  const TDataWrapper* found = _at(index);
  // An index past the end counts as null, so callers can probe for optional trailing elements; a
  // negative one still throws.
  return found == nullptr || found->getTypeId() == TDataType::NULL_;
}

void TArray::del(int32_t index) {
  // Deleting past the end does nothing. Otherwise later elements move down: after del(1) on three
  // elements, the former index 2 is index 1, so a loop that deletes should run from the end.
  if (_at(index) == nullptr) return;
  dataHolder.erase(dataHolder.begin() + index);
}

int32_t TArray::size() const { return static_cast<int32_t>(dataHolder.size()); }

ByteArray TArray::toBinary() const { return TDataSerializer::me().array2Binary(*this); }

std::string TArray::toJson() const { return TDataSerializer::me().array2json(*this); }

TDataValue TArray::getClass(int32_t index) const {
  const TDataWrapper* found = _at(index);
  // Gives the stored value without a type check, or an empty TDataValue past the end.
  return found == nullptr ? TDataValue{} : found->getObject();
}

void TArray::reserve(int32_t count) {
  // The count is the number of elements still to come, not the total: with 10 held, reserve(5)
  // asks for room for 15. Zero and negative counts are ignored, which also keeps the cast from
  // producing a huge size.
  if (count > 0) dataHolder.reserve(dataHolder.size() + static_cast<size_t>(count));
}

}  // namespace nimbra::client
