/*
 * Formats each log line with its level, message, function, line number, thread and file name. The
 * line goes either to a redirected output with a timestamp, or through a repeat filter to the
 * system log or its test sink. The output, sink and clock live in lock-guarded shared slots that
 * callers may replace at any time. The path helpers build the day folders and file names from one
 * clock reading.
 */
#include "log/ZWNLog.h"
#include "log/ZWNLogFile.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/host_info.h"
#include "base/thread_info.h"

namespace {

struct OutputState {
  std::shared_ptr<void> target;
  ZWNLog::Output output;
};

// A shared pointer replaced as a whole under a short lock, so a reader always
// sees a complete target and method pair and keeps the target alive while it
// calls it (outside the lock).
template <class T>
class SharedSlot {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> v) {
    std::shared_ptr<const T> old;
    std::lock_guard lock(mutex_);
    old = std::move(value_);  // released after the lock, in case it logs
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

std::atomic<bool> g_enabled{true};
SharedSlot<OutputState> g_output;
SharedSlot<ZWNLog::SystemLogSink> g_sink;
SharedSlot<ZWNLog::Clock> g_clock;

std::chrono::system_clock::time_point nowTime() {
  auto c = g_clock.load();
  // A test clock, when set and non-empty, replaces the system clock for all timestamps, day names
  // and file names.
  return c && *c ? (*c)() : std::chrono::system_clock::now();
}

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime local(std::chrono::system_clock::time_point t) {
  LocalTime lt;
  auto since = t.time_since_epoch();
  // Flooring keeps the milliseconds in the range 0 to 999 for times before the epoch too.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  lt.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &lt.tm);
  return lt;
}

const char* levelName(unsigned level) {
  switch (level) {
    case 1: return "DEBUG";
    case 2: return "INFO";
    case 3: return "WARN";
    case 4: return "ERROR";
    case 5: return "FATAL";
    default: return "UDF";
  }
}

// "void ZWFoo::bar(int) const" → "ZWFoo::bar"; plain names stay as they are.
std::string functionText(const char* fn) {
  if (!fn) return "(null)";
  std::string s(fn);
  size_t paren = s.find('(');
  if (paren == std::string::npos) return s;
  size_t start = s.rfind(' ', paren);
  // The name starts after the last space before the first '('; "main()" has no such space and
  // gives "main".
  return s.substr(start == std::string::npos ? 0 : start + 1, paren - (start == std::string::npos ? 0 : start + 1));
}

void systemLog(unsigned level, const std::string& line) {
  auto sink = g_sink.load();
  if (sink && *sink) {
    (*sink)(level, line);
    return;
  }
  // Levels outside 1 to 5 go to syslog at LOG_NOTICE.
  int prio = LOG_NOTICE;
  switch (level) {
    case 1: prio = LOG_DEBUG; break;
    case 2: prio = LOG_INFO; break;
    case 3: prio = LOG_WARNING; break;
    case 4: prio = LOG_ERR; break;
    case 5: prio = LOG_CRIT; break;
  }
  syslog(prio, "%s", line.c_str());
}

}  // namespace

void ZWNLog::enableZWNLog(bool enable) { g_enabled.store(enable); }
// The load is relaxed because only the flag itself is read and nothing else is ordered by it.
bool ZWNLog::isEnabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

std::string ZWNLog::timeStampText(std::chrono::system_clock::time_point t) {
  LocalTime lt = local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d.%02d.%02d.%03d ", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, lt.millis);
  return buf;
}

std::string ZWNLog::dayText(std::chrono::system_clock::time_point t) {
  LocalTime lt = local(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday);
  return buf;
}

std::string ZWNLog::fileStemText(std::chrono::system_clock::time_point t) {
  LocalTime lt = local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d-%02d-%02d-%03d", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, lt.millis);
  return buf;
}

void ZWNLog::write(unsigned level, const char* file, int lineNumber, const char* functionName,
                   const std::string& message) {
  // Lines that willWrite rejects are dropped before any formatting work.
  if (!willWrite(level)) return;
  std::string path = file ? file : "(null)";
  size_t slash = path.rfind('/');
  std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string line;
  line.reserve(message.size() + 128);
  line += "[";
  line += levelName(level);
  line += "] --{ ";
  line += message;
  line += " }-- ";
  line += functionText(functionName);
  line += ":";
  line += std::to_string(lineNumber);
  line += ":";
  line += kx::currentThreadDescription();
  line += ":";
  line += fileName;

  auto out = g_output.load();
  if (!out || !out->target) {
    // A flood of one line reaches the system log a few times a second.
    static ZWNLogRepeatFilter repeats;
    auto decision = repeats.submit(line);
    // When the filter reports held-back repeats, their count is logged at WARN before this line's
    // own pass decision.
    if (decision.heldBack) systemLog(ZWNLogLevelWarn, ZWNLogRepeatFilter::heldBackText(decision.heldBack));
    if (decision.pass) systemLog(level, line);
    return;
  }
  // A target registered with an empty output function silences logging rather than falling back to
  // the system log.
  if (!out->output) return;
  // Only redirected lines get the "YYYY-MM-DD HH.MM.SS.mmm " prefix; system log lines carry none.
  out->output(timeStampText(nowTime()) + line, level);
}

void ZWNLog::redirectZWNLogToTarget(std::shared_ptr<void> target, Output output) {
  // A null target clears the redirection and sends lines back to the system log.
  if (!target) {
    g_output.store(nullptr);
    return;
  }
  g_output.store(std::make_shared<const OutputState>(OutputState{std::move(target), std::move(output)}));
}

void ZWNLog::setSystemLogSink(SystemLogSink sink) {
  // An empty function clears the sink, so systemLog uses syslog again.
  g_sink.store(sink ? std::make_shared<const SystemLogSink>(std::move(sink)) : nullptr);
}

void ZWNLog::setClockForTesting(Clock clock) {
  g_clock.store(clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr);
}

std::string ZWNLog::getRedirectTodayLogFilePath() {
  std::string docs = kx::host::homeDirectory() + "/Documents";
  return docs + "/" + dayText(nowTime()) + ".log";
}

void ZWNLog::redirectZWNLogToDocumentFolder() {
  std::string path = getRedirectTodayLogFilePath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Opening with "a" first makes sure the file exists before the streams are reopened; stderr is
  // reopened before stdout, and if that fails stdout is left alone.
  if (FILE* f = std::fopen(path.c_str(), "a")) std::fclose(f);
  if (!std::freopen(path.c_str(), "a+", stderr)) return;
  if (!std::freopen(path.c_str(), "a+", stdout)) return;
}

namespace {
std::string createDayDirectory(std::chrono::system_clock::time_point t) {
  std::string base = kx::format("%@/Library/CastZW/%@", kx::host::homeDirectory(), kx::host::applicationIdentifier());
  std::string dir = kx::format("%@/Log/%@", base, ZWNLog::dayText(t));
  std::error_code ec;
  // Folders are created and their permissions set only when the day folder is missing; later calls
  // just return the path.
  if (!std::filesystem::exists(dir, ec)) {
    bool created = std::filesystem::create_directories(dir, ec);
    // Log lines can carry what a user cast and to whom: the folders are the
    // user's alone.
    for (const std::string& folder : {kx::format("%@/Library/CastZW", kx::host::homeDirectory()), base,
                                      kx::format("%@/Log", base), dir}) {
      // Sets each of the four folders, new or not, to owner-only 0700 by replacing its
      // permissions; permission errors are ignored.
      std::error_code permissionError;
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                   permissionError);
    }
    if (created) {
      ZWNLOG(ZWNLogLevelInfo, "创建目标目录 documentsDirectory:%@ isCreate %d error:%@", dir, 1, nullptr);
    } else {
      // An unset error code is printed as "unknown error".
      ZWNLOG(ZWNLogLevelInfo, "创建目标目录 documentsDirectory:%@ isCreate %d error:%@", dir, 0,
             ec ? ec.message() : std::string("unknown error"));
    }
  }
  return dir;
}
}  // namespace

std::string ZWNLog::getCreateRedirectTodayLogDocumentsDirectory() { return createDayDirectory(nowTime()); }

std::string ZWNLog::getRedirectCurrentLogFilePath() {
  // One moment for both the folder and the name, so a call at midnight never
  // puts a new day's file into the old day's folder.
  auto t = nowTime();
  std::string dir = createDayDirectory(t);
  // Gives "<home>/Library/CastZW/<app id>/Log/<day>/<day HH-MM-SS-mmm>.log", with dashes in the
  // time so the stem has no dots.
  return dir + "/" + fileStemText(t) + ".log";
}
