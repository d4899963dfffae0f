/*
 * Checks the external-handler charmap and Escape against a separate definition of the escaped set.
 * It covers every single byte, hand-picked cases with complete and broken escapes, and the
 * use_plus and keep_escaped flags. An exhaustive check over short inputs confirms that escaping
 * twice changes nothing.
 */
#include "url_escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kx {
namespace {

// The escaped set written as the ranges it is defined by, independent of the
// packed words in the header.
bool escapedByDefinition(int c) {
  return c <= 0x20 || c == 0x22 || c == 0x25 || c == 0x3C || c == 0x3E || c == 0x5C || c == 0x5E ||
         c == 0x60 || (c >= 0x7B && c <= 0x7D) || c >= 0x7F;
}

std::string percent(int c) {
  char buf[4];
  // "%%" prints a literal percent sign and "%02X" prints two upper-case digits, so 9 gives "%09".
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  return buf;
}

std::string escapeForHandler(std::string_view text) {
  return Escape(text, kExternalHandlerCharmap, false, true);
}

TEST(Charmap, HoldsExactlyTheBytesEscapedForExternalHandlers) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(kExternalHandlerCharmap.contains(static_cast<unsigned char>(c)), escapedByDefinition(c))
        << "byte " << c;
  }
  // URL delimiters and other reserved characters must stay unescaped.
  for (char c : std::string("AZaz09!#$&'()*+,-./:;=?@[]_~")) {
    EXPECT_FALSE(kExternalHandlerCharmap.contains(static_cast<unsigned char>(c))) << c;
  }
}

TEST(Escape, EverySingleByteFollowsTheCharmap) {
  for (int c = 0; c < 256; ++c) {
    const std::string in(1, static_cast<char>(c));
    const std::string expected = escapedByDefinition(c) ? percent(c) : in;
    EXPECT_EQ(escapeForHandler(in), expected) << "byte " << c;
  }
}

TEST(Escape, ExternalHandlerCases) {
  // The "%" cases cover complete escapes in either letter case, short and broken ones, and a "%"
  // just before a complete escape: "%%41" gives "%25%41".
  const struct {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},
      {"%41", "%41"},
      {"%a9x", "%a9x"},
      {"%4", "%254"},
      {"%zz", "%25zz"},
      {"%%41", "%25%41"},
      {"50%", "50%25"},
      {"%", "%25"},
      {"%4g", "%254g"},
      {"%41%", "%41%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"<{|}>", "%3C%7B%7C%7D%3E"},
      {"#[]'", "#[]'"},
      {"\t\r\n", "%09%0D%0A"},
      {"\"\\^`", "%22%5C%5E%60"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
      {"https://example.com/a b?q=\"x\"#top", "https://example.com/a%20b?q=%22x%22#top"},
      {"https://example.com/a%20b%2Fc?d=%E2%82%AC", "https://example.com/a%20b%2Fc?d=%E2%82%AC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeForHandler(c.in), c.out) << "input \"" << c.in << "\"";
  }
}

TEST(Escape, PlusAndKeepEscapedFlags) {
  EXPECT_EQ(Escape("a b", kExternalHandlerCharmap, true, true), "a+b");
  EXPECT_EQ(Escape("a+b", kExternalHandlerCharmap, true, true), "a+b");
  // Without keep_escaped, even a complete escape has its "%" escaped.
  EXPECT_EQ(Escape("%41 %zz", kExternalHandlerCharmap, true, false), "%2541+%25zz");
  EXPECT_EQ(Escape("%41", kExternalHandlerCharmap, false, false), "%2541");
  const Charmap nothing{};
  // An empty charmap copies every byte, the space, "%" and 0xFF included.
  EXPECT_EQ(Escape("a b%\xff", nothing, false, false), "a b%\xff");
}

// Escaping an escaped text changes nothing and the result is always printable
// ASCII; checked over every text of two bytes and every "%" followed by two.
TEST(Escape, ResultIsPrintableAndStable) {
  // Each input is escaped once, checked for printable ASCII, and escaped again to show nothing
  // changes; a failing ASSERT ends only the current call of the lambda.
  auto check = [](const std::string& in) {
    const std::string once = escapeForHandler(in);
    for (char c : once) {
      ASSERT_TRUE(c > 0x20 && c < 0x7f) << "input bytes " << int(static_cast<unsigned char>(in[0]));
    }
    ASSERT_EQ(escapeForHandler(once), once);
  };
  std::string two(2, '\0');
  // three keeps its leading "%" and takes a and b as its next two bytes, so every complete and
  // broken escape is tried.
  std::string three(3, '%');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      two[0] = static_cast<char>(a);
      two[1] = static_cast<char>(b);
      check(two);
      three[1] = static_cast<char>(a);
      three[2] = static_cast<char>(b);
      check(three);
    }
  }
}

TEST(IntToHex, GivesUpperCaseDigits) {
  std::string digits;
  // Digits 0 to 15 must give the upper-case forms, with no lower-case letters.
  for (int n = 0; n < 16; ++n) digits += IntToHex(n);
  EXPECT_EQ(digits, "0123456789ABCDEF");
}

}  // namespace
}  // namespace kx
