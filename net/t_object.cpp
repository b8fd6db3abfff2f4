/*
 * Keeps the entries in a vector of slots and finds a key by scanning it or, once there are many
 * slots, through a hash index from key to slot number. Typed gets go through _find and
 * tdata_access, typed puts wrap their value and end in put, and TDataSerializer converts to and
 * from binary and JSON. dataHolder, _freeSlots, _size and _index describe the same entries, so
 * put, del and reserve must keep them in agreement.
 */
#include "net/t_object.h"

#include <utility>

#include "common/errors.h"
#include "net/t_array.h"
#include "net/t_data_access.h"
#include "net/t_data_serializer.h"

namespace nimbra::client {
namespace {

// The text is built only when the returned function is called. It captures the view, not a copy,
// so it must not outlive the key's characters.
auto AtKey(std::string_view key) {
  return [key] { return "key \"" + std::string(key) + "\""; };
}

}  // namespace

std::shared_ptr<TObject> TObject::newInstance() { return std::make_shared<TObject>(); }

std::shared_ptr<ITObject> TObject::newFromBinaryData(ByteArray& buffer) {
  return TDataSerializer::me().binary2Object(buffer);
}

std::shared_ptr<ITObject> TObject::newFromJson(std::string_view text) {
  return TDataSerializer::me().json2object(text);
}

int64_t TObject::_slotOf(std::string_view key) const {
  if (_index != nullptr) {
    const auto it = _index->find(absl::string_view(key.data(), key.size()));
    return it == _index->end() ? -1 : static_cast<int64_t>(it->second);
  }
  for (size_t i = 0; i < dataHolder.size(); ++i) {
    // A freed slot has an empty key, so without the used test a lookup of "" could return a hole.
    if (dataHolder[i].used && dataHolder[i].key == key) return static_cast<int64_t>(i);
  }
  return -1;
}

// The pointer leads into dataHolder, so a later put or del can make it stale; use it before the
// object changes.
const TDataWrapper* TObject::_find(std::string_view key) const {
  const int64_t slot = _slotOf(key);
  return slot < 0 ? nullptr : &dataHolder[static_cast<size_t>(slot)].value;
}

// T has to be the C++ type that the put for the wanted kind stores, such as int32_t with INT. An
// absent key is passed on as a null pointer.
template <typename T>
T TObject::_getValue(std::string_view key, TDataType wanted) const {
  return tdata_access::Value<T>(_find(key), wanted, AtKey(key));
}

// Held is the type looked for in the wrapper and T the type returned: std::optional<std::string>
// is read as std::string, while a shared_ptr serves as both.
template <typename T>
T TObject::_getReference(std::string_view key, TDataType wanted) const {
  using Held = std::conditional_t<
      std::is_same_v<T, std::optional<std::string>>, std::string,
      std::conditional_t<std::is_same_v<T, std::optional<common::Bytes>>, common::Bytes, T>>;
  return tdata_access::Reference<Held, T>(_find(key), wanted, AtKey(key));
}

bool TObject::containsKey(std::string_view key) const { return _slotOf(key) >= 0; }

bool TObject::getBool(std::string_view key) const { return _getValue<bool>(key, TDataType::BOOL); }
uint8_t TObject::getByte(std::string_view key) const {
  return _getValue<uint8_t>(key, TDataType::BYTE);
}
int16_t TObject::getShort(std::string_view key) const {
  return _getValue<int16_t>(key, TDataType::SHORT);
}
int32_t TObject::getInt(std::string_view key) const {
  return _getValue<int32_t>(key, TDataType::INT);
}
int64_t TObject::getLong(std::string_view key) const {
  return _getValue<int64_t>(key, TDataType::LONG);
}
float TObject::getFloat(std::string_view key) const {
  return _getValue<float>(key, TDataType::FLOAT);
}
double TObject::getDouble(std::string_view key) const {
  return _getValue<double>(key, TDataType::DOUBLE);
}

std::optional<common::Bytes> TObject::getByteArray(std::string_view key) const {
  return _getReference<std::optional<common::Bytes>>(key, TDataType::BYTE_ARRAY);
}
std::shared_ptr<ITArray> TObject::getTArray(std::string_view key) const {
  return _getReference<std::shared_ptr<ITArray>>(key, TDataType::TARRAY);
}
std::shared_ptr<ITObject> TObject::getTObject(std::string_view key) const {
  return _getReference<std::shared_ptr<ITObject>>(key, TDataType::TOBJECT);
}
std::optional<std::string> TObject::getString(std::string_view key) const {
  return _getReference<std::optional<std::string>>(key, TDataType::STRING);
}
std::optional<std::string> TObject::getUtfString(std::string_view key) const {
  return getString(key);
}

const TDataWrapper& TObject::get(std::string_view key) const {
  const TDataWrapper* found = _find(key);
  if (found == nullptr) {
    throw common::KeyNotFoundException("The given key '" + std::string(key) +
                                       "' was not present in the dictionary.");
  }
  return *found;
}

std::vector<std::string> TObject::getKeys() const {
  std::vector<std::string> keys;
  // After a del there are more slots than keys, so the room comes from _size, not from
  // dataHolder.size().
  keys.reserve(static_cast<size_t>(_size));
  for (const Slot& slot : dataHolder) {
    if (slot.used) keys.push_back(slot.key);
  }
  return keys;
}

bool TObject::isNull(std::string_view key) const {
  const TDataWrapper* found = _find(key);
  return found == nullptr || !found->hasValue();
}

// Replacing the value of an existing key keeps its slot, and so its place in the enumeration. With
// a, b, c in slots 0 to 2, deleting b frees slot 1; a new key d then takes slot 1 and enumerates
// between a and c.
void TObject::put(std::string_view key, TDataWrapper wrapper) {
  // The slot a new key takes: the last freed one, else a new one at the end.
  const uint32_t fresh =
      _freeSlots.empty() ? static_cast<uint32_t>(dataHolder.size()) : _freeSlots.back();
  if (_index != nullptr) {
    // One hash lookup both finds an existing key and places a new one.
    const auto [it, inserted] =
        _index->try_emplace(absl::string_view(key.data(), key.size()), fresh);
    if (!inserted) {
      dataHolder[it->second].value = std::move(wrapper);
      return;
    }
  } else if (const int64_t slot = _slotOf(key); slot >= 0) {
    dataHolder[static_cast<size_t>(slot)].value = std::move(wrapper);
    return;
  }
  if (fresh == dataHolder.size()) {
    dataHolder.emplace_back();
  } else {
    // Popped only now that the key is known to be new; an overwrite above must leave the free slot
    // on the list.
    _freeSlots.pop_back();
  }
  Slot& slot = dataHolder[fresh];
  slot.key.assign(key);
  slot.value = std::move(wrapper);
  slot.used = true;
  ++_size;
  // The seventeenth slot makes the index, with room for 34 keys. The new entry is already in its
  // slot, so the loop picks it up too.
  if (_index == nullptr && dataHolder.size() > kScanLimit) {
    _index = std::make_unique<Index>();
    _index->reserve(dataHolder.size() * 2);
    for (uint32_t i = 0; i < dataHolder.size(); ++i) {
      if (dataHolder[i].used) _index->emplace(dataHolder[i].key, i);
    }
  }
}

void TObject::putBool(std::string_view key, bool value) {
  put(key, TDataWrapper(TDataType::BOOL, value));
}
void TObject::putByte(std::string_view key, uint8_t value) {
  put(key, TDataWrapper(TDataType::BYTE, value));
}
void TObject::putByteArray(std::string_view key, common::Bytes value) {
  put(key, TDataWrapper(TDataType::BYTE_ARRAY, std::move(value)));
}
void TObject::putDouble(std::string_view key, double value) {
  put(key, TDataWrapper(TDataType::DOUBLE, value));
}
void TObject::putFloat(std::string_view key, float value) {
  put(key, TDataWrapper(TDataType::FLOAT, value));
}
void TObject::putInt(std::string_view key, int32_t value) {
  put(key, TDataWrapper(TDataType::INT, value));
}
void TObject::putLong(std::string_view key, int64_t value) {
  put(key, TDataWrapper(TDataType::LONG, value));
}
void TObject::putShort(std::string_view key, int16_t value) {
  put(key, TDataWrapper(TDataType::SHORT, value));
}
// nullopt is stored as a STRING entry without a value, so the key still exists and counts in
// size().
void TObject::putString(std::string_view key, std::optional<std::string> value) {
  put(key, value ? TDataWrapper(TDataType::STRING, std::move(*value))
                 : TDataWrapper(TDataType::STRING, std::monostate{}));
}
void TObject::putTArray(std::string_view key, std::shared_ptr<ITArray> value) {
  put(key, TDataWrapper(TDataType::TARRAY, std::move(value)));
}
void TObject::putTObject(std::string_view key, std::shared_ptr<ITObject> value) {
  put(key, TDataWrapper(TDataType::TOBJECT, std::move(value)));
}
void TObject::putNull(std::string_view key) { put(key, TDataWrapper()); }
void TObject::putUtfString(std::string_view key, std::optional<std::string> value) {
  putString(key, std::move(value));
}

void TObject::del(std::string_view key) {
  const int64_t found = _slotOf(key);
  if (found < 0) return;
  const auto index = static_cast<uint32_t>(found);
  // Erased before the slot is reset, since key may be a view of that slot's own string.
  if (_index != nullptr) _index->erase(absl::string_view(key.data(), key.size()));
  // Assigning an empty Slot lets go of the key and value, but the slot itself stays, so the slot
  // numbers held in _index for other keys remain right.
  dataHolder[index] = Slot{};
  _freeSlots.push_back(index);
  --_size;
}

int32_t TObject::size() const { return _size; }

// Free slots are not subtracted, so the room can exceed the need. With 10 slots, a count of 6
// gives 16 and keeps scanning; 7 gives 17 and makes the index.
void TObject::reserve(int32_t count) {
  if (count <= 0) return;
  const size_t wanted = dataHolder.size() + static_cast<size_t>(count);
  dataHolder.reserve(wanted);
  if (wanted <= kScanLimit) return;
  // Past the scan limit the index is made now, at its final size, rather
  // than grown and rehashed key by key.
  if (_index == nullptr) {
    _index = std::make_unique<Index>();
    for (uint32_t i = 0; i < dataHolder.size(); ++i) {
      if (dataHolder[i].used) _index->emplace(dataHolder[i].key, i);
    }
  }
  _index->reserve(wanted);
}

ByteArray TObject::toBinary() const { return TDataSerializer::me().object2Binary(*this); }

std::string TObject::toJson() const { return TDataSerializer::me().object2json(*this); }

// The visitor gets references into dataHolder and must not change this object: a put could move
// the slots under the loop.
void TObject::forEachEntry(
    const std::function<void(const std::string& key, const TDataWrapper& value)>& visit) const {
  for (const Slot& slot : dataHolder) {
    if (slot.used) visit(slot.key, slot.value);
  }
}

}  // namespace nimbra::client
