/*
 * Checks formatting against printf's results, its handling of missing, mismatched and unknown
 * arguments, and Error's description, message and Result wrapping.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"
#include "base/value.h"

using kx::format;

// Each case pairs formatted output with the text printf would give, including narrowing by length
// modifiers and widths taken from '*'.
TEST(Format, PrintfConversionsTable) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%d", 42), "42"},
      {format("%d", int64_t{1} << 33), "0"},  // "%d" takes a 32-bit int, as printf would
      {format("%ld", int64_t{1} << 33), "8589934592"},
      {format("%zd", size_t{7}), "7"},
      {format("%lu", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {format("%02X", 10), "0A"},
      {format("%02X%02X", 255, 1), "FF01"},
      {format("%x", -1), "ffffffff"},
      {format("%f", 1.5), "1.500000"},
      {format("%.3f", 2.0 / 3), "0.667"},
      {format("%.0f", 1234.5), "1234"},
      {format("%5d|%-5d|", 3, 4), "    3|4    |"},
      {format("%s", "text"), "text"},
      {format("%s", std::string("std")), "std"},
      {format("%.2s", "abcdef"), "ab"},
      {format("%c", 'Z'), "Z"},
      {format("100%%"), "100%"},
      {format("%@", std::string("obj")), "obj"},
      {format("%@", nullptr), "(null)"},
      {format("%@", static_cast<const char*>(nullptr)), "(null)"},
      {format("%@", 12), "12"},
      {format("%@", kx::Value(2.5)), "2.5"},
      {format("%@", std::optional<std::string>()), "(null)"},
      {format("%d %@", true, false), "1 0"},
      {format("%*d", 4, 7), "   7"},
      {format("%hhd", 257), "1"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MissingOrWrongArgumentsAreSafe) {
  // With no arguments every conversion uses the Null fallback: 0 for numbers and "(null)" for
  // text.
  EXPECT_EQ(format("%d %s %@"), "0 (null) (null)");
  EXPECT_EQ(format("%n%d", 5), "0");  // %n consumes its argument and writes nothing
  EXPECT_EQ(format("%d", "12abc"), "12");
  EXPECT_EQ(format("%s", 3), "3");
  // "%q" ends right after its length letter, so the whole spec is copied as written.
  EXPECT_EQ(format("%q"), "%q");
  EXPECT_EQ(format("tail %"), "tail %");
  EXPECT_EQ(format("%y", 1), "%y");
  // A 5000-byte text passes through without being shortened.
  std::string big = format("%s", std::string(5000, 'a'));
  EXPECT_EQ(big.size(), 5000u);
}

TEST(Format, ReceivedTextAsArgumentIsNeverInterpreted) {
  std::string hostile = "%s%s%n%p%@";
  // Conversion characters inside an argument are copied literally and never parsed.
  EXPECT_EQ(format("%@", hostile), hostile);
}

TEST(Error, DescriptionAndMessage) {
  auto e = kx::Error::make(kx::ZWCorvexConnectionErrorDomain, -2001, "连接失败");
  EXPECT_EQ(e.message(), "连接失败");
  EXPECT_EQ(e.description(),
            "Error Domain=ZWCorvexConnectionErrorDomain Code=-2001 \"The operation couldn\u2019t be completed. "
            "(ZWCorvexConnectionErrorDomain error -2001.)\" UserInfo={errorInfo=连接失败}");
  // Error has description(), so "%@" prints that text.
  EXPECT_EQ(format("%@", e), e.description());
  // A Result built from an Error holds no value.
  kx::Result<int> r(e);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -2001);
}
