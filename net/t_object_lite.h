// TObjectLite and TArrayLite's shared promise: containers decoded from JSON,
// where every number is a 32-bit integer, a 64-bit integer or a double. They
// read a byte or a short from an INT and a float from a DOUBLE:
//   getByte:  the INT, plus 256 when negative, must then lie in 0..255
//             (-1 reads 255, 256 throws common::OverflowException);
//   getShort: the INT must lie in -32768..32767, else OverflowException;
//   getFloat: the DOUBLE narrowed (too large becomes infinity).
// Other kinds throw as the plain gets do; absent entries still give 0.
// getInt, getLong and getDouble are unchanged: a JSON number without a
// decimal point is no DOUBLE, and one that needed 64 bits is only a LONG.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/t_object.h"

namespace nimbra::client {

class TObjectLite : public TObject {
 public:
  uint8_t getByte(std::string_view key) const override;
  float getFloat(std::string_view key) const override;
  int16_t getShort(std::string_view key) const override;
};

namespace lite_conversion {
uint8_t ToByte(int32_t value);
int16_t ToShort(int32_t value);
float ToFloat(double value);
}  // namespace lite_conversion

}  // namespace nimbra::client
