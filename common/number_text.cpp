/*
 * Strict wrappers over strtol and strtod that store a result only once the whole text, errno and
 * the bounds have all been checked.
 */
#include "common/number_text.h"

#include <cerrno>
#include <cstdlib>

namespace common {

bool ParseLong(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < min || value > max) return false;
  out = value;
  return true;
}

bool ParseDouble(const char* text, double min, double max, double& out) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  // NaN fails both comparisons, so the negated test refuses it.
  if (end == text || *end != '\0' || errno != 0 || !(value >= min && value <= max)) return false;
  out = value;
  return true;
}

}  // namespace common
