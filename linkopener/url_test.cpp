/*
 * Checks that URLWithString keeps accepted text whole and splits off its scheme. It also checks
 * that text is refused when it has no leading scheme or holds spaces, controls or non-ASCII bytes.
 */
#include "url.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(URL, AcceptsAbsoluteURLs) {
  const struct {
    const char* text;
    const char* scheme;
  } cases[] = {
      {"https://example.com/a%20b?q=1#top", "https"},
      {"mailto:someone@example.com", "mailto"},
      {"x-kx+1.a:", "x-kx+1.a"},
      {"Z:b", "Z"},
  };
  for (const auto& c : cases) {
    const std::optional<URL> url = URL::URLWithString(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
  }
}

TEST(URL, RefusesTextThatIsNotAnAbsoluteURL) {
  // The last case gives its length so the embedded NUL stays in the text, where a C string would
  // end at it.
  const std::string cases[] = {
      "",           "-x",         "--help",       "-https://example.com", "://x",
      "1http://x",  "+a:b",       ".a:b",         "http",                 "http//x",
      ":x",         "h_t:x",      "ht tp://x",    "http://a b",           "http://a\tb",
      "http://\x7f", "http://\x80", std::string("http://a\0b", 10),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(URL::URLWithString(text)) << "\"" << text << "\"";
  }
}

}  // namespace
}  // namespace kx
