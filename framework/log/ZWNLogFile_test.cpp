/*
 * These tests check the size bound and the repeat filter. A flood from many threads must leave
 * whole units up to the bound, followed by one note with the exact drop count. Repeated lines must
 * pass a few times, then be held and counted, both when called directly and when they go through
 * the system log.
 */
#include "log/ZWNLogFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log/ZWNLog.h"
#include "testing/test_env.h"

namespace {

std::string readAll(const std::filesystem::path& p) {
  // Binary mode keeps each \r\n exactly as written.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A flood from many threads: whole lines up to the bound, then one last line
// with the exact count of what was dropped, also after the file is reopened.
TEST(ZWNLogFile, FloodStaysUnderTheBoundAndSaysHowManyLinesItDropped) {
  kx::testing::TempDir dir;
  auto path = dir.path() / "flood.log";
  ZWNLogFile file;
  const uint64_t bound = 10000;
  ASSERT_TRUE(file.open(path.string(), bound));
  const std::string unit = std::string(60, 'x') + "\r\n";  // 62 bytes: 161 fit
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) file.append(unit);
    });
  for (auto& th : threads) th.join();
  // The first refusal makes every later unit a drop, so the count is exact however the eight
  // threads interleave: 40000 appends minus 161 kept gives 39839.
  EXPECT_EQ(file.droppedLines(), 40000u - bound / unit.size());
  file.close();
  std::string text = readAll(path);
  size_t kept = (bound / unit.size()) * unit.size();
  ASSERT_GT(text.size(), kept);
  // The note adds fewer than 200 bytes past the 9982 kept bytes.
  EXPECT_LT(text.size(), bound + 200);
  for (size_t i = 0; i < kept; i += unit.size()) ASSERT_EQ(text.compare(i, unit.size(), unit), 0) << i;
  std::string note = text.substr(kept);
  EXPECT_NE(note.find("[WARN] --{ log file reached its bound of 10000 bytes: " +
                      std::to_string(40000 - bound / unit.size()) + " later lines dropped }--\r\n"),
            std::string::npos)
      << note;
  // There is only one \r\n, at the end, because the note's rewrites overwrite each other in place
  // instead of piling up.
  EXPECT_EQ(note.find("\r\n"), note.size() - 2) << "one line";

  // Under the bound nothing is dropped and no note is written.
  auto small = dir.path() / "small.log";
  // The same object opens a new file; open resets the drop count, so this file gets no note.
  ASSERT_TRUE(file.open(small.string(), bound));
  file.append(unit);
  file.close();
  EXPECT_EQ(readAll(small), unit);
  EXPECT_GE(ZWNLogFile::maxBytesSetting(), uint64_t{1} << 20);
}

TEST(ZWNLogRepeatFilter, HoldsBackRepeatsAndCountsThem) {
  using namespace std::chrono_literals;
  ZWNLogRepeatFilter f(3, 1s);
  auto t = std::chrono::steady_clock::time_point{} + 100s;
  int passed = 0;
  for (int i = 0; i < 10; ++i) passed += f.submit("same", t).pass;
  EXPECT_EQ(passed, 3);
  // A second later one repeat passes with the count of those held back.
  auto later = f.submit("same", t + 1s);
  EXPECT_TRUE(later.pass);
  EXPECT_EQ(later.heldBack, 7u);
  EXPECT_FALSE(f.submit("same", t + 1200ms).pass);
  auto other = f.submit("other", t + 1300ms);
  EXPECT_TRUE(other.pass);
  EXPECT_EQ(other.heldBack, 1u);
  EXPECT_EQ(f.submit("same", t + 1400ms).heldBack, 0u);
  EXPECT_EQ(ZWNLogRepeatFilter::heldBackText(7), "[WARN] --{ last line repeated 7 more times }--");
}

TEST(ZWNLogRepeatFilter, SystemLogGetsAFloodOfOneLineAFewTimes) {
  kx::testing::LogCapture log;
  for (int i = 0; i < 10000; ++i) ZWNLOG_INFO("the same line");
  ZWNLOG_INFO("a different line");
  auto lines = log.lines();
  size_t same = 0;
  for (auto& l : lines) same += l.find("the same line") != std::string::npos;
  // Ten thousand identical lines reach the capture only a few times. The different line then
  // releases the held count, which is reported as "more times".
  EXPECT_LE(same, 20u);
  EXPECT_GE(same, 1u);
  EXPECT_TRUE(log.contains("more times }--"));
  EXPECT_TRUE(log.contains("a different line"));
}
