// TDataType: the type tags of typed data. The numeric values are also the
// wire type codes of the binary form, so they never change.
#pragma once

#include <cstdint>
#include <string>

namespace nimbra::client {

enum class TDataType : uint8_t {
  NULL_ = 0,  // the plain name is taken by the C library's NULL macro
  BOOL = 1,
  BYTE = 2,
  SHORT = 3,
  INT = 4,
  LONG = 5,
  FLOAT = 6,
  DOUBLE = 7,
  STRING = 8,
  BYTE_ARRAY = 9,
  TARRAY = 10,
  TOBJECT = 11,
};

// True for the twelve defined tags.
inline bool IsDefinedTDataType(uint8_t code) { return code <= 11; }

// The tag's name as messages print it ("NULL", "TOBJECT", ...), or its
// decimal number when the value is not a defined tag.
std::string TDataTypeName(TDataType type);

}  // namespace nimbra::client
