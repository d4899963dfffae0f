/*
 * Checks the regex helpers' case-insensitive lazy matching, their ERROR logging, byte-safe and
 * bounded matching, group ranges and the exact escape set.
 */
#include "foundation/ZWRegex.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"

TEST(ZWRegex, FirstMatchIgnoresCaseAndStopsLazily) {
  kx::testing::LogCapture log;
  // The lowercase "http" matches "HTTP", and the lazy group stops at the first space, giving
  // "404".
  EXPECT_EQ(kx::firstMatchWithPattern("http/1.1 404 Not Found\r\n\r\n", "HTTP/1.1 (.*?) ").value_or("-"), "404");
  EXPECT_EQ(kx::firstMatchWithPattern("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", "RTSP/1.0 (.*?)\r\n").value_or("-"),
            "200 OK");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(kx::firstMatchWithPattern("nothing here", "RTSP/1.0 (.*?)\r\n"));
  ASSERT_EQ(log.lines().size(), 1u);
  // Only the not-found line is logged, and it carries the pattern itself.
  EXPECT_TRUE(log.contains("[ERROR] --{ 没有找到匹配内容 RTSP/1.0 (.*?)\r\n }--"));
  log.clear();
  EXPECT_FALSE(kx::firstMatchWithPattern("abc", "(unclosed"));
  EXPECT_TRUE(log.contains("匹配方案错误:"));
}

TEST(ZWRegex, InvalidUtf8AndPathologicalInputDoNotBreakMatching) {
  std::string bytes = "\xff\xfe RTSP/1.0 200 OK\r\n";
  EXPECT_EQ(kx::firstMatchWithPattern(bytes, "RTSP/1.0 (.*?)\r\n").value_or("-"), "200 OK");
  std::string many(20000, 'a');
  kx::testing::LogCapture log;
  // Nested quantifiers on 20000 "a"s with no "b" would backtrack almost without end; the match
  // limit stops the search and the result is none.
  EXPECT_FALSE(kx::firstMatchWithPattern(many, "(a*)*b"));  // stopped by the match limit, not hung
}

TEST(ZWRegex, AllMatchesWithGroupRanges) {
  auto m = kx::matchesWithPattern("k1=v1;K2=v2;", "(k\\d)=(v\\d)");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  // The second match, "K2=v2", starts at byte 6 and is 5 long; its group 1, "K2", is 2 long.
  EXPECT_EQ((*m)[1].ranges[0], (std::pair<size_t, size_t>{6, 5}));
  EXPECT_EQ((*m)[1].ranges[1], (std::pair<size_t, size_t>{6, 2}));
  EXPECT_FALSE(kx::matchesWithPattern("x", "[").has_value());
  EXPECT_TRUE(kx::matchesWithPattern("x", "y")->empty());
}

TEST(ZWNSStringFactory, EscapesExactlyTheListedCharacters) {
  EXPECT_EQ(*ZWNSStringFactory::escapeContainChineseString(std::string("会议室 a/b")), "会议室%20a%2Fb");
  EXPECT_EQ(*ZWNSStringFactory::escapeContainChineseString(std::string("?!@#$^&%*+,:;='\"`<>()[]{}/\\| ")),
            "%3F%21%40%23%24%5E%26%25%2A%2B%2C%3A%3B%3D%27%22%60%3C%3E%28%29%5B%5D%7B%7D%2F%5C%7C%20");
  // Unreserved characters stay as they are.
  EXPECT_EQ(*ZWNSStringFactory::escapeContainChineseString(std::string("Az09-._~")), "Az09-._~");
  EXPECT_FALSE(ZWNSStringFactory::escapeContainChineseString(std::nullopt));
}
