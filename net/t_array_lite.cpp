/*
 * Fetches the element with the inherited getInt or getDouble, which do the index and kind checks,
 * then narrows the result.
 */
#include "net/t_array_lite.h"

#include "net/t_object_lite.h"

namespace nimbra::client {

uint8_t TArrayLite::getByte(int32_t index) const { return lite_conversion::ToByte(getInt(index)); }
float TArrayLite::getFloat(int32_t index) const {
  return lite_conversion::ToFloat(getDouble(index));
}
int16_t TArrayLite::getShort(int32_t index) const {
  return lite_conversion::ToShort(getInt(index));
}

}  // namespace nimbra::client
