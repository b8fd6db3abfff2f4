// ITObject and TObject: the typed key/value object every network message
// carries, mapping text keys (compared exactly) to TDataWrapper values.
//
// Typed gets (getInt, getString, ...): an absent key gives the kind's
// default (false, 0, 0.0, or nullopt/nullptr for references). A value kind
// must be stored exactly as asked (an INT is not readable with getLong) and
// a NULL entry is not readable as a value; both throw
// common::InvalidCastException. A reference kind stored as no value gives
// nullopt/nullptr; a value of another kind throws. Texts and byte arrays
// come back as copies, arrays and objects as the shared container itself.
// get(key) throws common::KeyNotFoundException for an absent key. A failed
// get changes nothing. Objects are shared through std::shared_ptr and are
// not copyable.
//
// Keys enumerate in insertion order until something is deleted; after that
// a later key may take a deleted key's place. References returned by get()
// stay valid until the object is next changed. Not synchronised: an object
// is built on one thread and then handed over whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/encoding.h"
#include "net/byte_array.h"
#include "net/t_data_wrapper.h"

namespace nimbra::client {

class ITArray;

class ITObject {
 public:
  virtual ~ITObject() = default;

  virtual bool containsKey(std::string_view key) const = 0;
  virtual bool getBool(std::string_view key) const = 0;
  virtual uint8_t getByte(std::string_view key) const = 0;
  virtual std::optional<common::Bytes> getByteArray(std::string_view key) const = 0;
  virtual const TDataWrapper& get(std::string_view key) const = 0;
  virtual double getDouble(std::string_view key) const = 0;
  virtual float getFloat(std::string_view key) const = 0;
  virtual int32_t getInt(std::string_view key) const = 0;
  virtual std::vector<std::string> getKeys() const = 0;
  virtual int64_t getLong(std::string_view key) const = 0;
  virtual std::shared_ptr<ITArray> getTArray(std::string_view key) const = 0;
  virtual std::shared_ptr<ITObject> getTObject(std::string_view key) const = 0;
  virtual int16_t getShort(std::string_view key) const = 0;
  virtual std::optional<std::string> getString(std::string_view key) const = 0;
  virtual std::optional<std::string> getUtfString(std::string_view key) const = 0;
  // True when the key is absent or its entry holds no value.
  virtual bool isNull(std::string_view key) const = 0;
  virtual void put(std::string_view key, TDataWrapper wrapper) = 0;
  virtual void putBool(std::string_view key, bool value) = 0;
  virtual void putByte(std::string_view key, uint8_t value) = 0;
  virtual void putByteArray(std::string_view key, common::Bytes value) = 0;
  virtual void putDouble(std::string_view key, double value) = 0;
  virtual void putFloat(std::string_view key, float value) = 0;
  virtual void putInt(std::string_view key, int32_t value) = 0;
  virtual void putLong(std::string_view key, int64_t value) = 0;
  virtual void putShort(std::string_view key, int16_t value) = 0;
  virtual void putString(std::string_view key, std::optional<std::string> value) = 0;
  virtual void putTArray(std::string_view key, std::shared_ptr<ITArray> value) = 0;
  virtual void putTObject(std::string_view key, std::shared_ptr<ITObject> value) = 0;
  virtual void putNull(std::string_view key) = 0;
  virtual void putUtfString(std::string_view key, std::optional<std::string> value) = 0;
  // Removing an absent key is not an error.
  virtual void del(std::string_view key) = 0;
  virtual int32_t size() const = 0;
  virtual ByteArray toBinary() const = 0;
  virtual std::string toJson() const = 0;

  // Visits every entry in key enumeration order (what getKeys() lists),
  // without copying; the serializers walk objects this way.
  virtual void forEachEntry(const std::function<void(const std::string& key,
                                                     const TDataWrapper& value)>& visit) const = 0;
};

class TObject : public ITObject {
 public:
  TObject() = default;
  static std::shared_ptr<TObject> newInstance();
  // Decode a binary or JSON document (see TDataSerializer); the JSON forms
  // give TObjectLite objects. Malformed input throws.
  static std::shared_ptr<ITObject> newFromBinaryData(ByteArray& buffer);
  static std::shared_ptr<ITObject> newFromJson(std::string_view text);

  bool containsKey(std::string_view key) const override;
  bool getBool(std::string_view key) const override;
  uint8_t getByte(std::string_view key) const override;
  std::optional<common::Bytes> getByteArray(std::string_view key) const override;
  const TDataWrapper& get(std::string_view key) const override;
  double getDouble(std::string_view key) const override;
  float getFloat(std::string_view key) const override;
  int32_t getInt(std::string_view key) const override;
  std::vector<std::string> getKeys() const override;
  int64_t getLong(std::string_view key) const override;
  std::shared_ptr<ITArray> getTArray(std::string_view key) const override;
  std::shared_ptr<ITObject> getTObject(std::string_view key) const override;
  int16_t getShort(std::string_view key) const override;
  std::optional<std::string> getString(std::string_view key) const override;
  std::optional<std::string> getUtfString(std::string_view key) const override;
  bool isNull(std::string_view key) const override;
  void put(std::string_view key, TDataWrapper wrapper) override;
  void putBool(std::string_view key, bool value) override;
  void putByte(std::string_view key, uint8_t value) override;
  void putByteArray(std::string_view key, common::Bytes value) override;
  void putDouble(std::string_view key, double value) override;
  void putFloat(std::string_view key, float value) override;
  void putInt(std::string_view key, int32_t value) override;
  void putLong(std::string_view key, int64_t value) override;
  void putShort(std::string_view key, int16_t value) override;
  void putString(std::string_view key, std::optional<std::string> value) override;
  void putTArray(std::string_view key, std::shared_ptr<ITArray> value) override;
  void putTObject(std::string_view key, std::shared_ptr<ITObject> value) override;
  void putNull(std::string_view key) override;
  void putUtfString(std::string_view key, std::optional<std::string> value) override;
  void del(std::string_view key) override;
  int32_t size() const override;
  ByteArray toBinary() const override;
  std::string toJson() const override;
  void forEachEntry(const std::function<void(const std::string& key, const TDataWrapper& value)>&
                        visit) const override;

  // Room for `count` more keys, so a decoder that knows the count inserts
  // without regrowing.
  void reserve(int32_t count);

 private:
  // Keys come from servers, so the index must not degrade on keys chosen to
  // collide: Abseil's hash is seeded afresh in every process, so a sender
  // cannot know which keys collide here, and lookups cost what a hash costs.
  using Index = absl::flat_hash_map<std::string, uint32_t>;
  // An entry in enumeration order. A deleted entry is marked unused and is
  // reused by the next new key.
  struct Slot {
    std::string key;
    TDataWrapper value;
    bool used = false;
  };
  // Messages hold a few dozen keys at most, where a scan beats any index; a
  // key index is kept only for objects with more slots than this.
  static constexpr size_t kScanLimit = 16;

  // Index into dataHolder of the entry for `key`, or -1.
  int64_t _slotOf(std::string_view key) const;
  const TDataWrapper* _find(std::string_view key) const;
  template <typename T>
  T _getValue(std::string_view key, TDataType wanted) const;
  template <typename T>
  T _getReference(std::string_view key, TDataType wanted) const;

  // The entries: dataHolder in slot order, with the holes left by deletion.
  std::vector<Slot> dataHolder;
  std::vector<uint32_t> _freeSlots;
  int32_t _size = 0;
  std::unique_ptr<Index> _index;  // key -> slot, once past kScanLimit slots
};

}  // namespace nimbra::client
