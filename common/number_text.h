// Numbers given as text on a command line: the whole text must be one
// decimal number inside [min, max]. Leading white space and a sign are taken,
// as strtol and strtod take them; anything after the number is not.
#pragma once

namespace common {

// False, leaving `out` alone, for an empty text, trailing characters, a value
// outside long or outside [min, max].
bool ParseLong(const char* text, long min, long max, long& out);

// The same for a floating-point number; NaN is never inside the bounds.
bool ParseDouble(const char* text, double min, double max, double& out);

}  // namespace common
