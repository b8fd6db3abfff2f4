// ITArray and TArray: the ordered typed array of the network client's
// messages, indexed from 0.
//
// Typed gets follow the same rule as ITObject's, with an index at or beyond
// the end standing for an absent key; a negative index anywhere, and get()
// with an index outside 0..size-1, throw common::ArgumentOutOfRangeException.
// isNull() tests the tag (a STRING element holding no text is not null),
// where ITObject::isNull() tests the value.
//
// Byte-array elements are held as raw bytes, as an object holds them, so
// they encode to and decode from both serialized forms unchanged;
// addByteArray/getByteArray take and give a ByteArray over those bytes.
// References returned by get() stay valid until the array is next changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "net/byte_array.h"
#include "net/t_data_wrapper.h"

namespace nimbra::client {

class ITObject;

class ITArray {
 public:
  virtual ~ITArray() = default;

  virtual void add(TDataWrapper wrapper) = 0;
  virtual void addBool(bool value) = 0;
  virtual void addByte(uint8_t value) = 0;
  virtual void addDouble(double value) = 0;
  virtual void addFloat(float value) = 0;
  virtual void addInt(int32_t value) = 0;
  virtual void addLong(int64_t value) = 0;
  virtual void addShort(int16_t value) = 0;
  virtual void addString(std::optional<std::string> value) = 0;
  virtual void addTArray(std::shared_ptr<ITArray> value) = 0;
  virtual void addTObject(std::shared_ptr<ITObject> value) = 0;
  // Appends a BYTE_ARRAY element holding the buffer's whole content.
  virtual void addByteArray(const ByteArray& buffer) = 0;
  virtual void addNull() = 0;
  virtual void addUtfString(std::optional<std::string> value) = 0;
  virtual bool getBool(int32_t index) const = 0;
  virtual uint8_t getByte(int32_t index) const = 0;
  virtual double getDouble(int32_t index) const = 0;
  virtual float getFloat(int32_t index) const = 0;
  virtual int32_t getInt(int32_t index) const = 0;
  virtual int64_t getLong(int32_t index) const = 0;
  virtual int16_t getShort(int32_t index) const = 0;
  // A new buffer (position 0) over a copy of the element's bytes.
  virtual std::optional<ByteArray> getByteArray(int32_t index) const = 0;
  virtual const TDataWrapper& get(int32_t index) const = 0;
  virtual std::shared_ptr<ITArray> getTArray(int32_t index) const = 0;
  virtual std::shared_ptr<ITObject> getTObject(int32_t index) const = 0;
  virtual std::optional<std::string> getString(int32_t index) const = 0;
  virtual std::optional<std::string> getUtfString(int32_t index) const = 0;
  virtual bool isNull(int32_t index) const = 0;
  // An index at or beyond the end does nothing.
  virtual void del(int32_t index) = 0;
  virtual int32_t size() const = 0;
  virtual ByteArray toBinary() const = 0;
  virtual std::string toJson() const = 0;
};

class TArray : public ITArray {
 public:
  TArray() = default;
  static std::shared_ptr<TArray> newInstance();
  // Decode a binary or JSON document (see TDataSerializer); the JSON forms
  // give TArrayLite arrays. Malformed input throws.
  static std::shared_ptr<ITArray> newFromBinaryData(ByteArray& buffer);
  static std::shared_ptr<ITArray> newFromJson(std::string_view text);

  void add(TDataWrapper wrapper) override;
  void addBool(bool value) override;
  void addByte(uint8_t value) override;
  void addDouble(double value) override;
  void addFloat(float value) override;
  void addInt(int32_t value) override;
  void addLong(int64_t value) override;
  void addShort(int16_t value) override;
  void addString(std::optional<std::string> value) override;
  void addTArray(std::shared_ptr<ITArray> value) override;
  void addTObject(std::shared_ptr<ITObject> value) override;
  void addByteArray(const ByteArray& buffer) override;
  void addNull() override;
  void addUtfString(std::optional<std::string> value) override;
  bool getBool(int32_t index) const override;
  uint8_t getByte(int32_t index) const override;
  double getDouble(int32_t index) const override;
  float getFloat(int32_t index) const override;
  int32_t getInt(int32_t index) const override;
  int64_t getLong(int32_t index) const override;
  int16_t getShort(int32_t index) const override;
  std::optional<ByteArray> getByteArray(int32_t index) const override;
  const TDataWrapper& get(int32_t index) const override;
  std::shared_ptr<ITArray> getTArray(int32_t index) const override;
  std::shared_ptr<ITObject> getTObject(int32_t index) const override;
  std::optional<std::string> getString(int32_t index) const override;
  std::optional<std::string> getUtfString(int32_t index) const override;
  bool isNull(int32_t index) const override;
  void del(int32_t index) override;
  int32_t size() const override;
  ByteArray toBinary() const override;
  std::string toJson() const override;

  // The stored value untyped; no value (std::monostate) past the end.
  TDataValue getClass(int32_t index) const;

  // Room for `count` more elements, so a decoder that knows the count
  // appends without regrowing.
  void reserve(int32_t count);

 private:
  // The element at `index`, nullptr at or beyond the end; a negative index
  // throws.
  const TDataWrapper* _at(int32_t index) const;

  std::vector<TDataWrapper> dataHolder;
};

}  // namespace nimbra::client
