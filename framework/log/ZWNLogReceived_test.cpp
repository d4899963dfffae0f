/*
 * Checks the received-text bound in three groups. A table covers cuts at and around UTF-8
 * characters and around non-UTF-8 bytes. Further checks take the bound from the settings,
 * including its fallbacks. The value, data, none and error overloads are checked under a bound of
 * 40.
 */
#include "log/ZWNLogReceived.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/settings.h"
#include "testing/test_env.h"

namespace {

using kx::loggableReceived;

const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026

TEST(ZWNLogReceived, TextUnderAtAndOverTheBound) {
  struct Case {
    std::string text;
    size_t max;
    std::string logged;
  };
  const std::string zhong = "\xE4\xB8\xAD";         // 中, three bytes
  const std::string grin = "\xF0\x9F\x98\x80";      // U+1F600, four bytes
  const std::string stray = "\x80\x80\x80\x80\x80";  // continuation bytes only: not UTF-8
  // A bound of 4 on "x" plus a four-byte character backs up to 1, leaving out the whole character.
  // A bound of 3 on that character plus "x" backs up to 0 and keeps nothing. Stray bytes never
  // reach a lead byte within three steps, so they are cut at the bound.
  const Case cases[] = {
      {"abc", 4, "abc"},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + kEllipsis + " (5 bytes)"},
      {"", 0, ""},
      {"a", 0, kEllipsis + " (1 bytes)"},
      // a character that would pass the bound is left out whole
      {"ab" + zhong + zhong, 2, "ab" + kEllipsis + " (8 bytes)"},
      {"ab" + zhong + zhong, 3, "ab" + kEllipsis + " (8 bytes)"},
      {"ab" + zhong + zhong, 4, "ab" + kEllipsis + " (8 bytes)"},
      {"ab" + zhong + zhong, 5, "ab" + zhong + kEllipsis + " (8 bytes)"},
      {"ab" + zhong + zhong, 8, "ab" + zhong + zhong},
      {grin + "x", 3, kEllipsis + " (5 bytes)"},
      {grin + "x", 4, grin + kEllipsis + " (5 bytes)"},
      {"x" + grin, 4, "x" + kEllipsis + " (5 bytes)"},
      // bytes that are not UTF-8 are cut where the bound is
      {stray, 2, stray.substr(0, 2) + kEllipsis + " (5 bytes)"},
      {"a" + stray, 4, "a" + stray.substr(0, 3) + kEllipsis + " (6 bytes)"},
  };
  // A failure prints the text and the bound.
  for (const auto& c : cases) EXPECT_EQ(loggableReceived(c.text, c.max), c.logged) << c.text << " / " << c.max;
}

// The bound comes from the settings on every call; a wrong value falls back
// to the default.
TEST(ZWNLogReceived, TheBoundIsTheSetting) {
  // Values are set in the protocol settings domain under this root; each change applies to the
  // very next call.
  kx::testing::ScopedSettingsRoot root;
  auto& domain = kx::Settings::suite(kx::kProtocolSettingsDomain);
  const std::string long2000(2000, 'q');
  // With nothing set, the default of 1024 applies.
  EXPECT_EQ(kx::maxReceivedLogBytes(), 1024u);
  EXPECT_EQ(loggableReceived(long2000), std::string(1024, 'q') + kEllipsis + " (2000 bytes)");
  domain.set("log.maxReceivedBytes", kx::Value(8));
  EXPECT_EQ(loggableReceived(long2000), std::string(8, 'q') + kEllipsis + " (2000 bytes)");
  // The optional overload reads the same setting: a bound of 8 on 9 bytes.
  EXPECT_EQ(loggableReceived(std::optional<std::string>("123456789")), "12345678" + kEllipsis + " (9 bytes)");
  domain.set("log.maxReceivedBytes", kx::Value(0));
  EXPECT_EQ(loggableReceived("abc"), kEllipsis + " (3 bytes)");
  // Negative and non-numeric values both fall back to 1024, unlike 0.
  domain.set("log.maxReceivedBytes", kx::Value(-5));
  EXPECT_EQ(kx::maxReceivedLogBytes(), 1024u);
  domain.set("log.maxReceivedBytes", kx::Value("many"));
  EXPECT_EQ(kx::maxReceivedLogBytes(), 1024u);
}

// Received values print as their descriptions did, bounded; data objects
// keep their short hexadecimal form; none stays "(null)".
TEST(ZWNLogReceived, ValuesDataAndNone) {
  kx::testing::ScopedSettingsRoot root;
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("log.maxReceivedBytes", kx::Value(40));
  kx::Dictionary small{{"state", kx::Value("playing")}};
  // A description within 40 bytes comes back unchanged.
  EXPECT_EQ(loggableReceived(kx::Value(small)), kx::Value(small).description());
  kx::Dictionary big{{"data", kx::Value(std::string(100, 'd'))}};
  std::string whole = kx::Value(big).description();
  // The cut lands exactly at byte 40 of the description, followed by its full length.
  EXPECT_EQ(loggableReceived(kx::Value(big)), whole.substr(0, 40) + kEllipsis + " (" + std::to_string(whole.size()) + " bytes)");

  kx::Bytes data(100000, 0xAB);
  EXPECT_EQ(loggableReceived(kx::Value(data)), kx::Value(data).description());
  // This description is longer than 40 bytes yet is not cut, because bytes skip the bound.
  EXPECT_EQ(kx::format("%@", loggableReceived(kx::Value(data))), "{length = 100000, bytes = 0xabababababababab ... abababab}");

  // An empty optional of each kind formats as "(null)".
  EXPECT_EQ(kx::format("%@", loggableReceived(std::optional<kx::Value>())), "(null)");
  EXPECT_EQ(kx::format("%@", loggableReceived(std::optional<std::string>())), "(null)");
  EXPECT_EQ(kx::format("%@", loggableReceived(std::optional<kx::Error>())), "(null)");
  // An error that quotes a long status is bounded through its description as well.
  kx::Error e = kx::Error::make("D", -2500, "receiver response error codel status:" + std::string(100, 's') + "!");
  EXPECT_EQ(*loggableReceived(std::optional<kx::Error>(e)),
            e.description().substr(0, 40) + kEllipsis + " (" + std::to_string(e.description().size()) + " bytes)");
}

}  // namespace
