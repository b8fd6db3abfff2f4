#include "net/t_object_lite.h"

#include <cmath>
#include <limits>

#include "common/errors.h"

namespace nimbra::client {

namespace lite_conversion {

uint8_t ToByte(int32_t value) {
  const int64_t shifted = value < 0 ? int64_t{value} + 256 : value;
  if (shifted < 0 || shifted > 255) {
    throw common::OverflowException(
        "Value was either too large or too small for an unsigned byte.");
  }
  return static_cast<uint8_t>(shifted);
}

int16_t ToShort(int32_t value) {
  if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) {
    throw common::OverflowException("Value was either too large or too small for an Int16.");
  }
  return static_cast<int16_t>(value);
}

float ToFloat(double value) {
  // A finite double beyond float's range has no float to round to; the
  // language leaves that conversion undefined, so saturate to infinity.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(value) && std::fabs(value) > kMax) {
    // Values that round down to FLT_MAX still convert normally.
    const double limit = kMax + std::ldexp(1.0, 127 - 24);  // half an ulp above FLT_MAX
    if (std::fabs(value) >= limit) {
      return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                                 : std::numeric_limits<float>::infinity();
    }
    return std::signbit(value) ? -std::numeric_limits<float>::max()
                               : std::numeric_limits<float>::max();
  }
  return static_cast<float>(value);
}

}  // namespace lite_conversion

uint8_t TObjectLite::getByte(std::string_view key) const {
  return lite_conversion::ToByte(getInt(key));
}
float TObjectLite::getFloat(std::string_view key) const {
  return lite_conversion::ToFloat(getDouble(key));
}
int16_t TObjectLite::getShort(std::string_view key) const {
  return lite_conversion::ToShort(getInt(key));
}

}  // namespace nimbra::client
