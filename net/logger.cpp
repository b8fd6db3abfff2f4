/*
 * Builds stamped log lines and error traces and hands them to one replaceable output. The level
 * methods all end in _print, which composes the line in the shared buffer sb under sb_lock, then
 * copies the output under _printLock and calls it with neither lock held. The two locks are never
 * nested, so there is no order between them to keep.
 */
#include "net/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/errors.h"

namespace nimbra::client {

const char* LoggerLevelName(LoggerLevel level) {
  switch (level) {
    case LoggerLevel::DEBUG:
      return "DEBUG";
    case LoggerLevel::INFO:
      return "INFO";
    case LoggerLevel::WARN:
      return "WARN";
    case LoggerLevel::ERROR:
      return "ERROR";
    case LoggerLevel::TRACE:
      return "TRACE";
  }
  return "UNKNOWN";
}

void Logger::setLoggerPrint(Print print) {
  common::MutexLock lock(_printLock);
  loggerPrint = std::move(print);
}

bool Logger::hasLoggerPrint() {
  common::MutexLock lock(_printLock);
  return static_cast<bool>(loggerPrint);
}

void Logger::debug(const std::string& message) { _print(LoggerLevel::DEBUG, message); }
void Logger::info(const std::string& message) { _print(LoggerLevel::INFO, message); }
void Logger::warn(const std::string& message) { _print(LoggerLevel::WARN, message); }
void Logger::error(const std::string& message) { _print(LoggerLevel::ERROR, message); }

void Logger::error(const std::string& message, const std::exception& exception) {
  _print(LoggerLevel::ERROR, message + exception.what() + "\n" + ErrorTrace(exception));
}

void Logger::error(const std::exception& exception) {
  _print(LoggerLevel::ERROR, std::string(exception.what()) + "\n" + ErrorTrace(exception));
}

std::string Logger::stamp(int hour, int minute, int millisecond) {
  return std::to_string(hour) + ":" + std::to_string(minute) + ":" + std::to_string(millisecond) +
         "-> ";
}

namespace {

// Writes one entry for e, then rethrows its nested cause to learn the cause's type and recurses.
// The entry at depth 0 has the type name alone, since Logger::error prints that message itself; a
// cause with the message "refused" adds a second line ending in ": refused".
void AppendTrace(const std::exception& e, std::string& out, int depth) {
  out += "  at ";
  out += common::ErrorTypeName(e);
  if (depth > 0) {
    out += ": ";
    out += e.what();
  }
  // Bounded: a cause chain is never this deep, but the log must not recurse
  // without limit on a hostile one.
  if (depth >= 16) return;
  try {
    // Returns quietly when e carries no cause, which is how the chain normally ends.
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    out += "\n";
    AppendTrace(cause, out, depth + 1);
  } catch (...) {
    out += "\n  at (unknown error)";
  }
}

}  // namespace

std::string Logger::ErrorTrace(const std::exception& exception) {
  std::string out;
  AppendTrace(exception, out, 0);
  return out;
}

void Logger::_print(LoggerLevel level, const std::string& message) {
  std::string line;
  {
    common::MutexLock lock(sb_lock);
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The part within the current second: 1700000000037 ms since the epoch gives 37.
    const int millisecond = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    sb.clear();
    sb += stamp(local.tm_hour, local.tm_min, millisecond);
    sb += message;
    line = sb;
  }
  // A copy, so the output may itself log or call setLoggerPrint without deadlocking on _printLock,
  // and it stays alive for this call if another thread replaces it.
  Print print;
  {
    common::MutexLock lock(_printLock);
    print = loggerPrint;
  }
  if (print) {
    print(level, line);
  } else {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace nimbra::client
