// ErrorSignature: when two errors are the same error. Errors that differ
// only in the numbers and addresses of their message (a player id, a count,
// "table: 0x55d0c0a1b2c3") and that were raised from the same place are one
// error: they share a signature, so they are logged, counted and reported
// together.
//
// The signature is taken over the message with every number masked (hex
// addresses "0x..." become "0x?", other runs of digits "#") and over the top
// kTopFrames frames of the traceback ("stack traceback:" itself, leading
// "[C]:" frames such as `error` and `assert`, and leading white space left
// out; addresses masked, line numbers kept, so that the place tells errors
// apart). The text is hashed (64-bit FNV-1a) into 16 lower-case hex digits,
// usable in a file name. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

class ErrorSignature {
 public:
  static constexpr int kTopFrames = 3;

  // `text` with "0x" + hex digits as "0x?" and, when `digits`, every other
  // run of decimal digits as "#".
  static std::string Mask(std::string_view text, bool digits);
  // The text the signature hashes: the masked message, then the top frames,
  // one a line.
  static std::string Text(std::string_view message, std::string_view traceback);
  // Text's hash as 16 hex digits.
  static std::string Of(std::string_view message, std::string_view traceback);
};

}  // namespace common
