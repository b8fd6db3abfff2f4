/*
 * Accepts the crash reporting calls and discards their arguments, so callers can forward freely.
 */
#include "app/exception_reporter.h"

namespace roomshell {

void ExceptionReporter::init(const std::string&, const std::string&) {}

void ExceptionReporter::setUserID(const std::string&) {}

void ExceptionReporter::AddUserValue(const std::string&, const std::string&) {}

}  // namespace roomshell
