// The engine's log: plain, warning and error messages (and assert and
// exception types), a subscribable message event, and a sink on stderr that
// writes one time-stamped line per message at or above its level.
//
// Subscribers receive every message, whatever the stderr level, on the
// thread that logged it; a message logged from inside a subscriber goes to
// stderr only. Thread-safe; usable with or without an engine.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace engine {

enum class LogType { Error, Assert, Warning, Log, Exception };

// The stderr sink's threshold.
enum class LogLevel { Info, Warning, Error, None };

class Log {
 public:
  using Listener =
      std::function<void(const std::string& text, const std::string& stack_trace, LogType type)>;

  static void Info(std::string_view text);
  static void Warning(std::string_view text);
  static void Error(std::string_view text);
  static void Assert(std::string_view text);
  // Logs "<TypeName>: <message>" with type Exception.
  static void Exception(const std::exception& e);
  static void Write(LogType type, std::string_view text, std::string_view stack_trace = {});

  // Returns an id for Unsubscribe; ids are never reused.
  static int Subscribe(Listener listener);
  static void Unsubscribe(int id);

  // A function handed every message first, whatever the stderr level, under
  // the log's lock (so its calls never overlap), messages logged from inside
  // subscribers included; the crash reporter keeps its ring of recent lines
  // with it. It must not log. nullptr removes it.
  using Tap = void (*)(LogType type, std::string_view text);
  static void SetTap(Tap tap);

  static void SetStderrLevel(LogLevel level);
  static LogLevel StderrLevel();
  // Parses "info", "warning", "error" or "none"; false for anything else.
  static bool ParseLevel(std::string_view text, LogLevel* level);
};

}  // namespace engine
