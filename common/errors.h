// The error classes shared by the subsystems. Each carries the fixed message
// of the failure and reports its class name, so a log line such as
// "[SecureRelease] startup rejected: CryptographicException" reads the same
// wherever the error came from.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace common {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  // The class name the log prints for this error.
  virtual const char* TypeName() const noexcept { return "Exception"; }
};

#define ROOMSHELL_DEFINE_ERROR(Name, Base)                           \
  class Name : public Base {                                         \
   public:                                                           \
    explicit Name(const std::string& message) : Base(message) {}     \
    const char* TypeName() const noexcept override { return #Name; } \
  }

// Malformed, out-of-range or unsafe input (the secure store's data error).
ROOMSHELL_DEFINE_ERROR(InvalidDataException, Exception);
// A failed identity or authentication check.
ROOMSHELL_DEFINE_ERROR(CryptographicException, Exception);
ROOMSHELL_DEFINE_ERROR(IOException, Exception);
// A file (or a Lua module) that is not there.
ROOMSHELL_DEFINE_ERROR(FileNotFoundException, IOException);
ROOMSHELL_DEFINE_ERROR(EndOfStreamException, IOException);
// Text that does not have the expected form (bad base64, bad number).
ROOMSHELL_DEFINE_ERROR(FormatException, Exception);
// A value of the wrong type where another is required.
ROOMSHELL_DEFINE_ERROR(InvalidCastException, Exception);
ROOMSHELL_DEFINE_ERROR(OverflowException, Exception);
ROOMSHELL_DEFINE_ERROR(ArgumentException, Exception);
ROOMSHELL_DEFINE_ERROR(ArgumentNullException, ArgumentException);
ROOMSHELL_DEFINE_ERROR(ArgumentOutOfRangeException, ArgumentException);
ROOMSHELL_DEFINE_ERROR(InvalidOperationException, Exception);
ROOMSHELL_DEFINE_ERROR(NotSupportedException, Exception);
ROOMSHELL_DEFINE_ERROR(IndexOutOfRangeException, Exception);
ROOMSHELL_DEFINE_ERROR(KeyNotFoundException, Exception);
ROOMSHELL_DEFINE_ERROR(NullReferenceException, Exception);

#undef ROOMSHELL_DEFINE_ERROR

// The class name of any exception: our own classes report theirs, standard
// ones map to the nearest equivalent, anything else is "Exception".
std::string ErrorTypeName(const std::exception& e);

}  // namespace common
