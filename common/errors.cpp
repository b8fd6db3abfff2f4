/*
 * Finds the log name of an exception by testing its dynamic type in order: the project's own
 * classes answer through their virtual TypeName, and for standard ones the first match decides.
 */
#include "common/errors.h"

#include <new>
#include <system_error>

namespace common {

std::string ErrorTypeName(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->TypeName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "OutOfMemoryException";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ArgumentOutOfRangeException";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ArgumentException";
  if (dynamic_cast<const std::overflow_error*>(&e)) return "OverflowException";
  if (dynamic_cast<const std::system_error*>(&e)) return "IOException";
  return "Exception";
}

}  // namespace common
