// TDataWrapper: one typed value of a typed object or array, a tag and the
// value of the kind the tag names. A wrapper is immutable once made; nested
// arrays and objects are held by shared reference, never copied.
//
// The alternatives of TDataValue are in tag order, so a well-formed wrapper
// holds the alternative whose index is its tag, or nothing (std::monostate):
// a NULL wrapper always holds nothing, and a STRING, BYTE_ARRAY, TARRAY or
// TOBJECT wrapper may hold nothing (a null reference). Byte arrays are held
// as raw bytes in objects and arrays alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/encoding.h"
#include "net/t_data_type.h"

namespace nimbra::client {

class ITArray;
class ITObject;

using TDataValue =
    std::variant<std::monostate, bool, uint8_t, int16_t, int32_t, int64_t, float, double,
                 std::string, common::Bytes, std::shared_ptr<ITArray>, std::shared_ptr<ITObject>>;

class TDataWrapper {
 public:
  TDataWrapper() = default;  // a NULL wrapper
  // Any tag with any value: a mismatch is only found by the typed gets and
  // the serializer. A null array or object pointer is held as nothing.
  TDataWrapper(TDataType typeId, TDataValue data);

  TDataType getTypeId() const { return typeId; }
  const TDataValue& getObject() const { return data; }
  bool hasValue() const { return !std::holds_alternative<std::monostate>(data); }

  // The value's own text: "" for no value, "true"/"false", decimal numbers,
  // shortest round-trip floating text, the text itself, "byte[N]", and the
  // JSON form of an array or object.
  std::string ToString() const;

 private:
  TDataValue data;
  TDataType typeId = TDataType::NULL_;
};

}  // namespace nimbra::client
