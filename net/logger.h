// Logger: the network client's log. Every line is stamped with the local
// hour, minute and millisecond ("9:5:37-> text", no leading zeros, no
// seconds) and handed to loggerPrint, which the runtime routes to the
// application's log by level; without one the bare message goes to standard
// output. Any thread may log.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "common/mutex.h"

namespace nimbra::client {

enum class LoggerLevel { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, TRACE = 4 };

const char* LoggerLevelName(LoggerLevel level);

class Logger {
 public:
  using Print = std::function<void(LoggerLevel, const std::string&)>;

  // Installs (or, with an empty function, removes) the output.
  static void setLoggerPrint(Print print);
  static bool hasLoggerPrint();

  static void debug(const std::string& message);
  static void info(const std::string& message);
  static void warn(const std::string& message);
  static void error(const std::string& message);
  // message, then the error's message, "\n" and its trace (see ErrorTrace).
  static void error(const std::string& message, const std::exception& exception);
  static void error(const std::exception& exception);

  // The stamp of a wall-clock time: hour ":" minute ":" millisecond "-> ".
  static std::string stamp(int hour, int minute, int millisecond);

  // C++ errors carry no stack: the trace is the error's class name followed by
  // the class names and messages of the errors nested inside it (causes).
  static std::string ErrorTrace(const std::exception& exception);

 private:
  static void _print(LoggerLevel level, const std::string& message);

  static inline common::Mutex _printLock;
  static inline Print loggerPrint ROOMSHELL_GUARDED_BY(_printLock);
  static inline common::Mutex sb_lock;
  static inline std::string sb ROOMSHELL_GUARDED_BY(sb_lock);
};

}  // namespace nimbra::client
