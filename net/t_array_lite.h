// TArrayLite: the array decoded from JSON. Its getByte, getShort and
// getFloat read INT and DOUBLE elements with the conversions described in
// net/t_object_lite.h; everything else is TArray's.
#pragma once

#include <cstdint>

#include "net/t_array.h"

namespace nimbra::client {

class TArrayLite : public TArray {
 public:
  uint8_t getByte(int32_t index) const override;
  float getFloat(int32_t index) const override;
  int16_t getShort(int32_t index) const override;
};

}  // namespace nimbra::client
