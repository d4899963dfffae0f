/*
 * Tests the convert helpers: lossless round trips between UTF-8, wide and UTF-16 strings, the
 * std::range_error each throws on malformed input, and the percent-escaping that the Ascii-named
 * conversions apply. For every Ascii-named direction, input invalid in its source encoding yields
 * an empty string instead of an exception.
 */
#include "support/convert.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Convert, RoundTripsEveryPlaneThroughWideAndUTF16) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  std::wstring wide = convert::UTF8ToWide(text);
  // Wide strings hold one element per code point, so 0x1F600 fits in a single wchar_t here.
  ASSERT_EQ(wide, (std::wstring{L'a', 0xE9, 0x4E2D, 0x1F600, L'z'}));
  EXPECT_EQ(convert::WideToUTF8(wide), text);

  std::u16string utf16 = convert::UTF8ToUTF16(text);
  // UTF-16 splits U+1F600 into a surrogate pair: 0x1F600 - 0x10000 = 0xF600, high 0xD800 + (0xF600
  // >> 10) = 0xD83D, low 0xDC00 + (0xF600 & 0x3FF) = 0xDE00.
  ASSERT_EQ(utf16, (std::u16string{u'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(convert::UTF16ToUTF8(utf16), text);
  EXPECT_EQ(convert::UTF8ToWide(""), L"");
}

TEST(Convert, InvalidInputThrowsTheRangeErrorTexts) {
  const std::string badUtf8[] = {
      "\xFF",              // never a lead byte
      "\xC3",              // truncated
      "\xC0\xAF",          // overlong '/'
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "ok\x80",            // stray continuation
  };
  for (const auto& bad : badUtf8) {
    SCOPED_TRACE(testing::PrintToString(bad));
    try {
      convert::UTF8ToWide(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
      // The wide direction must also match the exact what() text, not only the exception type.
      EXPECT_STREQ(e.what(), "wstring_convert: from_bytes error");
    }
    // For UTF-16, only the exception type is checked.
    EXPECT_THROW(convert::UTF8ToUTF16(bad), std::range_error);
  }
  // A lone surrogate and a value above U+10FFFF have no UTF-8 form.
  for (const auto& wide : {std::wstring(1, wchar_t(0xD800)), std::wstring(1, wchar_t(0x110000))}) {
    try {
      convert::WideToUTF8(wide);
      ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "wstring_convert: to_bytes error");
    }
  }
  // A lone high surrogate, a low surrogate first, and a high surrogate followed by a non-surrogate
  // are each rejected.
  for (const auto& utf16 : {std::u16string{0xD800}, std::u16string{0xDC00, u'a'}, std::u16string{0xD800, u'a'}}) {
    EXPECT_THROW(convert::UTF16ToUTF8(utf16), std::range_error);
  }
}

// One table serves all four directions: letters, digits and / ? = & # pass through, while space,
// %, the listed punctuation and control bytes become %XX in uppercase hex.
TEST(Convert, PercentEscapingTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc XYZ 019", "abc%20XYZ%20019"},
      {"a/b?c=d&e#f", "a/b?c=d&e#f"},
      {"100%", "100%25"},
      {"<\">{}|\\^`[]", "%3C%22%3E%7B%7D%7C%5C%5E%60%5B%5D"},
      {"\x01\x7F", "%01%7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(convert::UTF8ToAscii(c.in), c.out);
    EXPECT_EQ(convert::AsciiToUTF8(c.in), c.out);
    EXPECT_EQ(convert::AsciiToWide(c.in), std::wstring(c.out.begin(), c.out.end()));
    // The wide input is each table byte widened to one wchar_t.
    EXPECT_EQ(convert::WideToAscii(std::wstring(c.in.begin(), c.in.end())), c.out);
  }
  // Non-ASCII is escaped byte by byte from its UTF-8 form.
  EXPECT_EQ(convert::UTF8ToAscii("\xC3\xA9 t"), "%C3%A9%20t");
  // The wide input is encoded to UTF-8 first, then each of its three bytes is escaped.
  EXPECT_EQ(convert::WideToAscii(L"\u4E2D"), "%E4%B8%AD");
  // Input invalid in its source encoding gives the empty string.
  EXPECT_EQ(convert::UTF8ToAscii("a\xFF"), "");
  // This input is valid UTF-8 but not ASCII, so AsciiToUTF8 returns empty.
  EXPECT_EQ(convert::AsciiToUTF8("a\xC3\xA9"), "");
  EXPECT_EQ(convert::AsciiToWide("\x80"), L"");
  // 0xDFFF is a lone low surrogate, so it has no UTF-8 form.
  EXPECT_EQ(convert::WideToAscii(std::wstring(1, wchar_t(0xDFFF))), "");
}

}  // namespace
