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
  static bool isEnabled();

  template <class... A>
  static void logLevel(unsigned level, const char* file, int lineNumber, const char* functionName,
                       std::string_view format, const A&... args) {
    if (level > 5 || !isEnabled()) return;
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

// Logs with the caller's file, line and function.
#define ZWNLOG(level, fmt, ...) \
  ::ZWNLog::logLevel(level, __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZWNLOG_INFO(fmt, ...) ZWNLOG(ZWNLogLevelInfo, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZWNLOG_ERROR(fmt, ...) ZWNLOG(ZWNLogLevelError, fmt __VA_OPT__(, ) __VA_ARGS__)
