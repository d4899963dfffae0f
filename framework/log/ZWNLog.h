#pragma once
// ZWNLog: the framework's one logging facility. A line goes to the system log
// (syslog here) or, while a target is registered, to the target's output
// method with a local time stamp in front. Callable from any thread; the target
// can be swapped while other threads log.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

enum ZWNLogLevel : unsigned {
  ZWNLogLevelDebug = 1,
  ZWNLogLevelInfo = 2,
  ZWNLogLevelWarn = 3,
  ZWNLogLevelError = 4,
  ZWNLogLevelFatal = 5,
};

class ZWNLog {
 public:
  // The target's method: the finished line and its level.
  using Output = std::function<void(const std::string& line, unsigned level)>;
  using SystemLogSink = std::function<void(unsigned level, const std::string& line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static void enableZWNLog(bool enable);
  // One relaxed atomic load, kept in the library so that every module that
  // logs (add-ons hide their inline symbols) reads the same switch.
  static bool isEnabled() noexcept;
  // Whether a line of this level is written now. The macros below ask before
  // they evaluate the line's arguments: with logging off, a line costs this
  // check, however much its arguments would take to describe.
  static bool willWrite(unsigned level) noexcept { return level <= 5 && isEnabled(); }

  template <class... A>
  static void logLevel(unsigned level, const char* file, int lineNumber, const char* functionName,
                       std::string_view format, const A&... args) {
    if (!willWrite(level)) return;
    write(level, file, lineNumber, functionName, kx::format(format, args...));
  }

  // Reopens standard error and output onto today's file in the user's
  // Documents folder (nothing in the framework calls it).
  static void redirectZWNLogToDocumentFolder();
  static std::string getRedirectTodayLogFilePath();
  // A target (held strongly) and its output method; a null target returns
  // output to the system log; a target without a method drops every line.
  static void redirectZWNLogToTarget(std::shared_ptr<void> target, Output output);
  static std::string getCreateRedirectTodayLogDocumentsDirectory();
  static std::string getRedirectCurrentLogFilePath();

  // The system log stand-in (syslog by default); tests read lines back here.
  static void setSystemLogSink(SystemLogSink sink);
  // The wall clock used for time stamps and file names; null restores the real one.
  static void setClockForTesting(Clock clock);

  // Date texts (local time): "2024-05-06 13.07.09.042 ", "2024-05-06", "2024-05-06 13-07-09-042".
  static std::string timeStampText(std::chrono::system_clock::time_point t);
  static std::string dayText(std::chrono::system_clock::time_point t);
  static std::string fileStemText(std::chrono::system_clock::time_point t);

  static void write(unsigned level, const char* file, int lineNumber, const char* functionName,
                    const std::string& message);
};

// Logs with the caller's file, line and function. The arguments are evaluated
// only when the line is written, so they must not carry work the caller needs
// (a call with an effect belongs before the line); the level, a constant, is
// read twice. One expression: it stands wherever a statement does, an
// unbraced if/else included.
#define ZWNLOG(level, fmt, ...)                                                                          \
  (!::ZWNLog::willWrite(level)                                                                           \
       ? static_cast<void>(0)                                                                            \
       : ::ZWNLog::logLevel(level, __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__))
#define ZWNLOG_INFO(fmt, ...) ZWNLOG(ZWNLogLevelInfo, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZWNLOG_ERROR(fmt, ...) ZWNLOG(ZWNLogLevelError, fmt __VA_OPT__(, ) __VA_ARGS__)
