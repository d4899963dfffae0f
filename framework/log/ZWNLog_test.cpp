/*
 * Tests the logging facility through its public calls. The fixture forces UTC, turns logging on,
 * sends output to the system log and fixes the clock. The tests then check the line layout, the
 * level range and the switch, and that macro arguments are evaluated only for written lines. They
 * also check target redirection with its time stamp, the date texts, log file naming across
 * midnight, and target swaps during concurrent logging.
 */
#include "log/ZWNLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_info.h"
#include "testing/test_env.h"

namespace {

using namespace std::chrono;

// 2024-05-06 13:07:09.042 UTC.
system_clock::time_point fixedTime(int hour = 13, int minute = 7, int second = 9, int ms = 42) {
  // tm_year counts from 1900 and tm_mon from 0. timegm reads the fields as UTC, so the result does
  // not depend on TZ.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

// Locked because the output method may run on any logging thread.
struct Captured {
  std::mutex mutex;
  std::vector<std::pair<std::string, unsigned>> lines;
  void add(const std::string& l, unsigned level) {
    std::lock_guard lock(mutex);
    lines.emplace_back(l, level);
  }
};

class ZWNLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ at UTC, the local-time texts show the fixed UTC time unchanged.
    setenv("TZ", "UTC", 1);
    tzset();
    ZWNLog::enableZWNLog(true);
    ZWNLog::redirectZWNLogToTarget(nullptr, nullptr);
    ZWNLog::setClockForTesting([] { return fixedTime(); });
  }
  // Restores the real clock, the system log and the switch so that later tests do not inherit this
  // test's state.
  void TearDown() override {
    ZWNLog::redirectZWNLogToTarget(nullptr, nullptr);
    ZWNLog::setClockForTesting(nullptr);
    ZWNLog::enableZWNLog(true);
  }
};

}  // namespace

TEST_F(ZWNLogTest, LineLayoutToSystemLog) {
  kx::testing::LogCapture log;
  kx::setCurrentThreadName("worker");
  ZWNLog::logLevel(ZWNLogLevelInfo, "/src/ZWCorvexBaseSocket.m", 120, "-[ZWCorvexBaseSocket connect]",
                   "connect %@:%d", std::string("10.0.0.2"), 7100);
  // Level 0 still passes willWrite (level <= 5) and prints as UDF. A format with no arguments
  // keeps its lone %.
  ZWNLog::logLevel(0, "nofolder.m", 1, "f", "plain text, no placeholders %");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::string thread = kx::currentThreadDescription();
  EXPECT_NE(thread.find("name = worker"), std::string::npos);
  // A system log line has no time stamp. It holds the level, the message in braces, then the
  // function, the line, the thread description and the last component of the file path.
  EXPECT_EQ(lines[0], "[INFO] --{ connect 10.0.0.2:7100 }-- -[ZWCorvexBaseSocket connect]:120:" + thread +
                          ":ZWCorvexBaseSocket.m");
  EXPECT_EQ(lines[1], "[UDF] --{ plain text, no placeholders % }-- f:1:" + thread + ":nofolder.m");
}

TEST_F(ZWNLogTest, LevelsAboveFiveAndTheSwitchWriteNothing) {
  kx::testing::LogCapture log;
  // Level 6 fails the level <= 5 check even with logging on.
  ZWNLog::logLevel(6, "a.m", 1, "f", "dropped");
  ZWNLog::enableZWNLog(false);
  for (unsigned level = 0; level <= 5; ++level) ZWNLog::logLevel(level, "a.m", 1, "f", "off");
  EXPECT_TRUE(log.lines().empty());
  ZWNLog::enableZWNLog(true);
  const char* names[] = {"UDF", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  for (unsigned level = 0; level <= 5; ++level) ZWNLog::logLevel(level, "a.m", 1, "f", "on");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6u);
  for (unsigned level = 0; level <= 5; ++level)
    EXPECT_EQ(lines[level].rfind(std::string("[") + names[level] + "]", 0), 0u) << lines[level];
}

// A line that is not written must cost nothing of what it would show: its
// arguments (a received body's description, a copy of a block) are never
// evaluated; a written line evaluates each of them once.
TEST_F(ZWNLogTest, ArgumentsAreEvaluatedOnlyForAWrittenLine) {
  kx::testing::LogCapture log;
  int evaluated = 0;
  auto costly = [&evaluated] {
    ++evaluated;
    return std::string("described");
  };

  ZWNLog::enableZWNLog(false);
  // With the switch off, the macro's conditional takes its first branch, so costly() is never
  // called.
  ZWNLOG(ZWNLogLevelInfo, "%@", costly());
  ZWNLOG_INFO("%@ %@", costly(), costly());
  ZWNLOG_ERROR("%@", costly());
  ZWNLOG(ZWNLogLevelFatal, "%@", costly());
  EXPECT_EQ(evaluated, 0);
  ZWNLog::enableZWNLog(true);
  ZWNLOG(6, "%@", costly());  // no such level: never written
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(log.lines().empty());

  // Each argument of a written line is evaluated once: one call here and two more in the next
  // line.
  ZWNLOG_INFO("%@ %d", costly(), 1);
  EXPECT_EQ(evaluated, 1);
  ZWNLOG_ERROR("%@ %@", costly(), costly());
  EXPECT_EQ(evaluated, 3);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[INFO] --{ described 1 }-- ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[ERROR] --{ described described }-- ", 0), 0u) << lines[1];

  // One statement: an unbraced if/else keeps its else, on and off.
  for (bool on : {true, false}) {
    ZWNLog::enableZWNLog(on);
    int elseTaken = 0;
    for (bool first : {true, false}) {
      // With logging on, this branch logs and calls costly() once; with logging off, it calls
      // nothing. Either way the else runs only on the second pass.
      if (first)
        ZWNLOG_INFO("%@", costly());
      else
        ++elseTaken;
    }
    EXPECT_EQ(elseTaken, 1) << "logging " << on;
  }
  EXPECT_EQ(evaluated, 4);
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(ZWNLogTest, RedirectToTargetAddsTimeStampAndBack) {
  kx::testing::LogCapture log;
  auto captured = std::make_shared<Captured>();
  ZWNLog::redirectZWNLogToTarget(captured, [captured](const std::string& l, unsigned level) { captured->add(l, level); });
  ZWNLOG(ZWNLogLevelError, "%@", std::string("boom"));
  ASSERT_EQ(captured->lines.size(), 1u);
  // Level 4 is ZWNLogLevelError, passed to the target unchanged. The line starts with the fixed
  // clock's time stamp.
  EXPECT_EQ(captured->lines[0].second, 4u);
  EXPECT_EQ(captured->lines[0].first.rfind("2024-05-06 13.07.09.042 [ERROR] --{ boom }-- ", 0), 0u)
      << captured->lines[0].first;
  EXPECT_TRUE(log.lines().empty());

  // A registered object without a method drops lines; the system log gets nothing either.
  ZWNLog::redirectZWNLogToTarget(captured, nullptr);
  ZWNLOG(ZWNLogLevelInfo, "lost");
  EXPECT_EQ(captured->lines.size(), 1u);
  EXPECT_TRUE(log.lines().empty());

  ZWNLog::redirectZWNLogToTarget(nullptr, nullptr);
  ZWNLOG(ZWNLogLevelInfo, "back");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ZWNLogTest, DateTexts) {
  // Time stamps use dots and a trailing space, while file stems use dashes. Milliseconds are
  // padded to three digits, so 5 becomes 005.
  EXPECT_EQ(ZWNLog::timeStampText(fixedTime(0, 0, 0, 5)), "2024-05-06 00.00.00.005 ");
  EXPECT_EQ(ZWNLog::dayText(fixedTime()), "2024-05-06");
  EXPECT_EQ(ZWNLog::fileStemText(fixedTime(23, 59, 59, 999)), "2024-05-06 23-59-59-999");
  // The calendar year, also in the last days of December (no week-based year).
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 11;
  tm.tm_mday = 30;
  EXPECT_EQ(ZWNLog::dayText(system_clock::from_time_t(timegm(&tm))), "2024-12-30");
}

TEST_F(ZWNLogTest, LogFilePathsAndMidnightRollOver) {
  kx::testing::TempDir home;
  // HOME points at a temporary folder, and the bundle identifier names one folder in the path.
  setenv("HOME", home.path().c_str(), 1);
  setenv("KX_BUNDLE_IDENTIFIER", "com.example.host", 1);
  // A shared atomic holding milliseconds lets the test step the clock the closure reads across
  // midnight: 998, then 999, then adding 2 gives 001 on the next day.
  auto now = std::make_shared<std::atomic<int64_t>>(duration_cast<milliseconds>(fixedTime(23, 59, 59, 998).time_since_epoch()).count());
  ZWNLog::setClockForTesting([now] { return system_clock::time_point(milliseconds(now->load())); });

  std::string a = ZWNLog::getRedirectCurrentLogFilePath();
  *now += 1;
  std::string b = ZWNLog::getRedirectCurrentLogFilePath();
  std::string day = home.path().string() + "/Library/CastZW/com.example.host/Log/2024-05-06";
  EXPECT_EQ(a, day + "/2024-05-06 23-59-59-998.log");
  EXPECT_EQ(b, day + "/2024-05-06 23-59-59-999.log");
  // Asking for the path creates the day's folder but not the file.
  EXPECT_TRUE(std::filesystem::is_directory(day));
  EXPECT_FALSE(std::filesystem::exists(a));  // naming only, nothing created

  *now += 2;
  std::string c = ZWNLog::getRedirectCurrentLogFilePath();
  std::string next = home.path().string() + "/Library/CastZW/com.example.host/Log/2024-05-07";
  EXPECT_EQ(c, next + "/2024-05-07 00-00-00-001.log");
  EXPECT_TRUE(std::filesystem::is_directory(next));
  // The Documents path is named by the day only, taken from the same clock.
  EXPECT_EQ(ZWNLog::getRedirectTodayLogFilePath(), home.path().string() + "/Documents/2024-05-07.log");
  // Unset so that later tests do not see this identifier.
  unsetenv("KX_BUNDLE_IDENTIFIER");
}

TEST_F(ZWNLogTest, ManyThreadsLogWhileTheTargetIsSwapped) {
  kx::testing::LogCapture log;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([&, t] {
      kx::setCurrentThreadName("writer" + std::to_string(t));
      // Each line is distinct (thread and index), so none is held back as a repeat.
      for (int i = 0; i < 2000; ++i) ZWNLOG(ZWNLogLevelInfo, "t%d i%d %@", t, i, std::string(16, 'x'));
    });
  std::thread swapper([&] {
    while (!stop) {
      auto c = std::make_shared<Captured>();
      // The method counts only this test's lines. The target alternates with the system log as
      // fast as the loop runs.
      ZWNLog::redirectZWNLogToTarget(c, [c, &delivered](const std::string& l, unsigned) {
        if (l.find("--{ t") != std::string::npos) ++delivered;
      });
      ZWNLog::redirectZWNLogToTarget(nullptr, nullptr);
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  // Stop is set only after the writers finish, so swaps keep running through the whole flood.
  swapper.join();
  // Every line went to exactly one of the two places.
  EXPECT_EQ(delivered + static_cast<int>(log.lines().size()), 6 * 2000);
}
