/*
 * Tests the scrambler on worked grids, on round trips over many orders and lengths, and on each
 * rejected input, through helpers that free the C result.
 */
#include "foundation/report_scrambler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>

#include "testing/test_env.h"

namespace {

// Returns "" when out was never set, so a failure compares as empty text; the return code goes to
// rc when one is given.
std::string scramble(const std::string& text, const std::string& order, int* rc = nullptr) {
  char* out = nullptr;
  int r = cylindricalDisplacementEncrypt(text.c_str(), order.c_str(), &out);
  if (rc) *rc = r;
  std::string s = out ? out : "";
  std::free(out);
  return s;
}

std::string unscramble(const std::string& text, const std::string& order, int* rc = nullptr) {
  char* out = nullptr;
  int r = cylindricalDisplacementDecrypt(text.c_str(), order.c_str(), &out);
  if (rc) *rc = r;
  std::string s = out ? out : "";
  std::free(out);
  return s;
}

}  // namespace

TEST(ReportScrambler, WorkedExamples) {
  // Columns of "abcdefgh" with 3 columns: adg beh cf; order "201" reads column 1, 2, 0.
  EXPECT_EQ(scramble("abcdefgh", "201"), "behcfadg");
  EXPECT_EQ(scramble("abcdefgh", "012"), "adgbehcf");
  // Shorter than the order: empty columns add nothing.
  EXPECT_EQ(scramble("ab", "3210"), "ba");
  EXPECT_EQ(scramble("hello", "0"), "hello");
  // An exact multiple: the extra row stays empty, no zero byte gets in.
  EXPECT_EQ(scramble("abcdef", "10"), "bdface");
}

TEST(ReportScrambler, RoundTripOverLengthsAndOrders) {
  // A fixed seed keeps the random orders and texts the same on every run.
  std::mt19937 rng(7);
  for (size_t len = 1; len <= 10; ++len) {
    std::string order(len, '0');
    std::iota(order.begin(), order.end(), '0');
    for (int perm = 0; perm < 6; ++perm) {
      std::shuffle(order.begin(), order.end(), rng);
      // Lengths run from 1 to three full rows plus two, covering texts shorter than a row, exact
      // multiples and ragged last rows.
      for (size_t n = 1; n <= 3 * len + 2; ++n) {
        std::string text;
        // Bytes run from '!' to 'z' only, because a zero byte would end the text early in the C
        // interface.
        for (size_t i = 0; i < n; ++i) text += static_cast<char>('!' + rng() % 90);
        int rc1 = 1, rc2 = 1;
        std::string s = scramble(text, order, &rc1);
        ASSERT_EQ(rc1, 0);
        // Same size, same sorted bytes and an exact round trip together show the scrambling is a
        // lossless permutation.
        ASSERT_EQ(s.size(), n);
        std::string a = s, b = text;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        ASSERT_EQ(a, b) << "not a permutation of the input";
        ASSERT_EQ(unscramble(s, order, &rc2), text) << "order " << order << " n " << n;
        ASSERT_EQ(rc2, 0);
      }
    }
  }
}

TEST(ReportScrambler, FailuresReturnMinusOneLogAndLeaveOutUnchanged) {
  kx::testing::LogCapture log;
  struct Case {
    const char* text;
    const char* order;
    const char* logged;  // scramble's line
  } cases[] = {
      {"abc", "", "列数为空"},
      {"abc", nullptr, "列数为空"},
      {"", "012", "被加密字符串为空"},
      {nullptr, "012", "被加密字符串为空"},
      {"abc", "011", "columOrder列序不是可排序为自然数序列"},
      {"abc", "013", "columOrder列序不是可排序为自然数序列"},
      {"abc", "12", "columOrder列序不是可排序为自然数序列"},
  };
  for (auto& c : cases) {
    log.clear();
    // out points at a local sentinel, so the test can see that a failure leaves it unchanged.
    char sentinel = 0;
    char* out = &sentinel;
    EXPECT_EQ(cylindricalDisplacementEncrypt(c.text, c.order, &out), -1);
    EXPECT_EQ(out, &sentinel);
    EXPECT_TRUE(log.contains(c.logged)) << log.joined();
    EXPECT_TRUE(log.contains("[ERROR]"));
    EXPECT_TRUE(log.contains("cylindricalDisplacementEncrypt"));
    // For decrypt, only the return code and out are checked.
    EXPECT_EQ(cylindricalDisplacementDecrypt(c.text, c.order, &out), -1);
    EXPECT_EQ(out, &sentinel);
  }
}
