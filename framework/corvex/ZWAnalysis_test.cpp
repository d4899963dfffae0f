/*
 * Checks the receive-side framing in four parts. The length functions report the message at the
 * start of a buffer as Unknown, as Known with its byte count, or as Malformed with a reason. The
 * header lookup reads CRLF-separated lines, and messages are split into head and body, with the
 * body decoded by its Content-Type. The cutter holds appended bytes and, on each next call, hands
 * out one message, asks for more, or refuses the input. Encrypted frames are a 4-byte
 * little-endian length, that many payload bytes and a 16-byte trailer, which the cutter returns as
 * data and hmacData.
 */
#include "corvex/ZWAnalysis.h"

#include "base/value_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

kx::Bytes B(std::string_view s) { return kx::Bytes(s.begin(), s.end()); }
std::string S(const kx::Bytes& b) { return std::string(b.begin(), b.end()); }
// B and S copy between strings and byte vectors, but V only points into its string, so the string
// must outlive the view; temporaries passed to V here last to the end of the full expression that
// uses the view.
ZWByteView V(const std::string& s) { return ZWByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Head limit 1024 bytes and message limit 4096: a Content-Length or frame length of 4096 is
// accepted, 4097 is Malformed, and 1100 head bytes are Malformed whether or not the marker has
// arrived.
const ZWCorvexFramingLimits kLimits{1024, 4096};

// frame(5) gives 05 00 00 00, five fill bytes and 16 't' bytes, 25 in all; frame(0) is 20 bytes,
// and a negative n writes its two's-complement bits, so frame(-1) starts ff ff ff ff and carries
// no payload.
std::string frame(int32_t n, char fill = 'c') {
  std::string f(4, '\0');
  uint32_t u = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
  if (n > 0) f += std::string(static_cast<size_t>(n), fill);
  f += std::string(16, 't');
  return f;
}

// Length of the message at the start of a buffer, as a table.
struct LengthCase {
  const char* name;
  std::string buffer;
  bool encrypted;
  ZWCorvexMessageLength::State state;
  // Checked only when state is Known; for Malformed rows the test checks instead that a reason was
  // given.
  size_t length;
};

// No CRLFCRLF yet means Unknown. A Content-Length that is missing, unparsable, lacks the space
// after its colon, or sits in an invalid UTF-8 head counts as 0, so the message ends at the
// marker. Otherwise the length is head plus marker plus the value, even before the body has
// arrived. Worked case: "GET / HTTP/1.1\r\n" (16) plus "Content-Length: abc\r\n" (21) plus the
// 2-byte blank line gives 39. A value too large for 64 bits is Malformed rather than wrapping.
TEST(ZWCorvexFraming, MessageLengthTable) {
  const std::string ok4 = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 0\r\n\r\n";
  const std::string noSpace = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Length:12\r\n\r\n";
  const std::string head5 = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  using St = ZWCorvexMessageLength;
  std::vector<LengthCase> cases = {
      {"under four bytes", "\r\n\r", false, St::Unknown, 0},
      {"no marker yet", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, St::Unknown, 0},
      {"four headers, length 0", ok4, false, St::Known, ok4.size()},
      {"no space after colon ends at marker", noSpace, false, St::Known, noSpace.size()},
      {"length 5", head5 + "hello", false, St::Known, head5.size() + 5},
      {"length 5, body not all here", head5 + "he", false, St::Known, head5.size() + 5},
      {"missing header", "GET / HTTP/1.1\r\nA: b\r\n\r\nxyz", false, St::Known, 24},
      {"not a number counts as 0", "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz", false, St::Known, 39},
      {"extra spaces before number", "GET / HTTP/1.1\r\nContent-Length:   2\r\n\r\nxyz", false, St::Known, 41},
      {"trailing junk after digits", "GET / HTTP/1.1\r\nContent-Length: 2x\r\n\r\nxyz", false, St::Known, 40},
      {"name in other case", "GET / HTTP/1.1\r\ncontent-length: 2\r\n\r\nxyz", false, St::Known, 39},
      {"prefixed name is not the header", "GET / HTTP/1.1\r\nX-Content-Length: 9\r\nContent-Length: 1\r\n\r\nxyz",
       false, St::Known, 59},
      {"marker at offset 0", "\r\n\r\nContent-Length: 4\r\n", false, St::Known, 4},
      {"invalid UTF-8 head has no length", "GET / HTTP/1.1\r\n\xff: 1\r\nContent-Length: 3\r\n\r\nabc", false, St::Known,
       43},
      {"negative length", "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, St::Malformed, 0},
      {"length over the limit", "GET / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", false, St::Malformed, 0},
      {"length at the limit", "GET / HTTP/1.1\r\nContent-Length: 4096\r\n\r\n", false, St::Known, 40 + 4096},
      {"length overflowing 64 bits", "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false,
       St::Malformed, 0},
      {"head over the limit without marker", std::string(1100, 'a'), false, St::Malformed, 0},
      {"head over the limit with marker", std::string(1100, 'a') + "\r\n\r\n", false, St::Malformed, 0},
      {"frame of 19 bytes", frame(5).substr(0, 19), true, St::Unknown, 0},
      {"frame 05 00 00 00", frame(5), true, St::Known, 25},
      {"frame of length 0", frame(0), true, St::Known, 20},
      {"frame length negative", frame(-1).substr(0, 20), true, St::Malformed, 0},
      {"frame length over the limit", frame(4097).substr(0, 20), true, St::Malformed, 0},
      {"frame length INT32_MIN", std::string("\0\0\0\x80", 4) + std::string(16, 't'), true, St::Malformed, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encrypted rows go to the frame function; 19 bytes of a 25-byte frame stay Unknown although
    // the 4-byte length field is present, so the frame function does not report a length from that
    // field alone.
    auto r = c.encrypted ? ZWCorvexEncryptedFrameLength(V(c.buffer), kLimits)
                         : ZWCorvexPlainMessageLength(V(c.buffer), kLimits);
    EXPECT_EQ(r.state, c.state);
    if (c.state == St::Known) { EXPECT_EQ(r.length, c.length); }
    if (c.state == St::Malformed) { EXPECT_FALSE(r.reason.empty()); }
  }
}

struct HeaderCase {
  const char* name;
  std::string head;
  std::string key;
  std::optional<std::string> value;
};

// Both lookups must agree on every row. The key matches case-insensitively only at the start of
// the head or right after CRLF; exactly one space after the colon is required and removed; the
// value runs to the next CRLF or the end, and the first matching line wins. So "A:   v  " yields "
// v  ", "A:v" yields nothing, and a bare LF does not start a new line.
TEST(ZWCorvexFraming, HeaderValueTable) {
  std::vector<HeaderCase> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCSeq: 3", "Content-Type:", "application/json"},
      {"last line without CRLF", "HTTP/1.1 200 OK\r\nCSeq: 3", "CSeq:", "3"},
      {"case-insensitive name", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 12", "Content-Length:", "12"},
      {"only first space removed", "X\r\nA:   v  ", "A:", "  v  "},
      {"no space after colon", "X\r\nA:v", "A:", std::nullopt},
      {"empty value", "X\r\nA: \r\nB: 2", "A:", ""},
      {"first of two wins", "X\r\nA: 1\r\nA: 2", "A:", "1"},
      {"first line may match", "A: 1\r\nB: 2", "A:", "1"},
      {"name inside a line is not matched", "X\r\nX-Content-Length: 9\r\nContent-Length: 1", "Content-Length:", "1"},
      {"name inside a value is not matched", "X\r\nA: Content-Length: 7", "Content-Length:", std::nullopt},
      {"missing", "X\r\nA: 1", "B:", std::nullopt},
      {"empty head", "", "A:", std::nullopt},
      {"empty key", "X\r\nA: 1", "", std::nullopt},
      {"bare LF is not a line end", "X\nA: 1", "A:", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZWNSDataFactory::getHttpHeadValueFromStr(c.head, c.key), c.value);
    EXPECT_EQ(ZWAnalysis::getHttpHeadValueFromStr(c.head, c.key), c.value);
  }
}

// The head is the text before the first CRLFCRLF, without it; the body is everything after it, so
// a body holding the marker stays whole.
TEST(ZWCorvexFraming, HeadAndBody) {
  std::string body = "a\r\n\r\nb";
  std::string m = "POST /x HTTP/1.1\r\nContent-Length: 6\r\n\r\n" + body;
  EXPECT_EQ(ZWAnalysis::getHeadStrInHttpCompletePackage(V(m)), "POST /x HTTP/1.1\r\nContent-Length: 6");
  EXPECT_EQ(S(*ZWAnalysis::getBodyDataInHttpCompletePackage(V(m))), body);
  // A body containing the marker: cut at head + 4 + Content-Length.
  ZWCorvexMessageCutter cutter(kLimits);
  // The trailing reply is a second message; only the first comes out, 39 head bytes plus the
  // 6-byte body.
  cutter.append(B(m + "HTTP/1.1 200 OK\r\n\r\n"));
  std::shared_ptr<ZWWriteSingleData> out;
  ASSERT_EQ(cutter.next(false, out), ZWCorvexMessageCutter::Status::Message);
  EXPECT_EQ(S(out->data), m);

  // An empty head, an empty body, a missing marker and a head that is not valid UTF-8 (a lone 0xC3
  // lead byte) give no value. A complete package needs its Content-Length bytes after the marker,
  // and a frame needs all 25 bytes, not 24.
  EXPECT_FALSE(ZWAnalysis::getHeadStrInHttpCompletePackage(V(std::string("\r\n\r\nabc"))));
  EXPECT_EQ(S(*ZWAnalysis::getBodyDataInHttpCompletePackage(V(std::string("\r\n\r\nabc")))), "abc");
  EXPECT_FALSE(ZWAnalysis::getBodyDataInHttpCompletePackage(V(std::string("A\r\n\r\n"))));
  EXPECT_FALSE(ZWAnalysis::getHeadStrInHttpCompletePackage(V(std::string("ab\r"))));
  EXPECT_FALSE(ZWAnalysis::getHeadStrInHttpCompletePackage(V(std::string("A\xc3\r\n\r\n"))));
  EXPECT_TRUE(ZWAnalysis::isHttpCompletePackage(V(std::string("A\r\n\r\n"))));
  EXPECT_FALSE(ZWAnalysis::isHttpCompletePackage(V(std::string("A\r\nContent-Length: 1\r\n\r\n"))));
  EXPECT_TRUE(ZWAnalysis::isCorVexEncryCompletePackage(V(frame(5))));
  EXPECT_FALSE(ZWAnalysis::isCorVexEncryCompletePackage(V(frame(5).substr(0, 24))));
}

// All four plist types decode the same XML text, and the binary type also decodes a real binary
// plist, so either encoding is taken under any of them. Content-Type must equal "application/json"
// exactly, without parameters and in this case; an empty body, another type or unparsable JSON
// yields no object.
TEST(ZWCorvexFraming, BodyObjectByContentType) {
  auto msg = [](const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>a</key><integer>7</integer>"
      "</dict></plist>";
  for (const char* t : {"application/plist+xml", "application/x-apple-plist+xml", "application/plist-binary",
                        "application/x-apple-binary-plist"}) {
    SCOPED_TRACE(t);
    auto v = ZWAnalysis::getBodyObjInHttpCompletePackage(V(msg(t, xml)));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->operator[]("a").integerValue(), 7);
  }
  auto bin = kx::toBinaryPropertyList(kx::Value(kx::Dictionary{{"k", kx::Value(std::string("v"))}}));
  ASSERT_TRUE(bin.ok());
  auto binObj = ZWNSDataFactory::getBodyObjInHttpCompletePackage(
      V(msg("application/x-apple-binary-plist", std::string(bin->begin(), bin->end()))));
  ASSERT_TRUE(binObj);
  EXPECT_EQ(binObj->operator[]("k").stringValue(), "v");

  auto json = ZWAnalysis::getBodyObjInHttpCompletePackage(V(msg("application/json", "{\"x\":[1,true]}")));
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->operator[]("x").isArray());
  EXPECT_FALSE(ZWAnalysis::getBodyObjInHttpCompletePackage(V(msg("application/json", ""))));
  EXPECT_FALSE(ZWAnalysis::getBodyObjInHttpCompletePackage(V(msg("application/json; charset=utf-8", "{}"))));
  EXPECT_FALSE(ZWAnalysis::getBodyObjInHttpCompletePackage(V(msg("Application/JSON", "{}"))));
  EXPECT_FALSE(ZWAnalysis::getBodyObjInHttpCompletePackage(V(msg("text/plain", "{}"))));
  EXPECT_FALSE(ZWAnalysis::getBodyObjInHttpCompletePackage(V(msg("application/json", "{bad"))));
  // A truncated plist is refused by the lower-level decoder as well.
  EXPECT_FALSE(ZWNSDataFactory::getObjInData(V(std::string("<plist")), "application/plist+xml"));
}

// A stream of three plain messages (one with a body holding the marker) and,
// after the third, an encrypted frame: the cutter switches layout after the
// third message, as the socket does when its receiving cipher is installed.
TEST(ZWCorvexCutter, EverySplitPointOfAStreamGivesTheSameMessages) {
  // The third message has "Content-Length:7" without a space, which counts as 0, so it ends at its
  // blank line and takes nothing of the frame after it.
  const std::vector<std::string> plain = {
      "HTTP/1.1 200 OK\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nCSeq: 2\r\nContent-Type: application/octet-stream\r\nContent-Length: 9\r\n\r\nab\r\n\r\ncde",
      "POST /corvex-event HTTP/1.1\r\nContent-Length:7\r\n\r\n",
  };
  // A 70-byte payload makes a 90-byte frame, and frame(0) adds a 20-byte frame with an empty
  // payload.
  const std::string enc = frame(70, 'z');
  std::string stream;
  for (auto& p : plain) stream += p;
  stream += enc;
  stream += frame(0);

  auto run = [&](const std::vector<size_t>& cuts) {
    ZWCorvexMessageCutter cutter(kLimits);
    std::vector<std::shared_ptr<ZWWriteSingleData>> got;
    size_t prev = 0;
    auto drain = [&] {
      for (;;) {
        std::shared_ptr<ZWWriteSingleData> out;
        // The layout turns encrypted once three plain messages are out; frame bytes already
        // buffered before that are still cut as a frame, because the cutter keeps raw bytes and
        // takes the layout on each call.
        auto st = cutter.next(got.size() >= plain.size(), out);
        // An ASSERT inside the lambda returns only from drain; the size checks after it catch the
        // shortfall.
        ASSERT_NE(st, ZWCorvexMessageCutter::Status::Malformed);
        if (st == ZWCorvexMessageCutter::Status::NeedMore) return;
        got.push_back(out);
      }
    };
    for (size_t c : cuts) {
      cutter.append(reinterpret_cast<const uint8_t*>(stream.data()) + prev, c - prev);
      prev = c;
      drain();
    }
    cutter.append(reinterpret_cast<const uint8_t*>(stream.data()) + prev, stream.size() - prev);
    drain();
    ASSERT_EQ(got.size(), plain.size() + 2);
    for (size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(S(got[i]->data), plain[i]);
      EXPECT_FALSE(got[i]->hmacData);
    }
    EXPECT_EQ(S(got[3]->data), std::string(70, 'z'));
    ASSERT_TRUE(got[3]->hmacData);
    EXPECT_EQ(S(*got[3]->hmacData), std::string(16, 't'));
    EXPECT_TRUE(got[4]->data.empty());
    EXPECT_EQ(cutter.buffered(), 0u);
  };
  // Every single split point, a sparse grid of two split points, and one byte per append must all
  // give the same five messages and leave nothing buffered.
  for (size_t i = 0; i <= stream.size(); ++i) {
    SCOPED_TRACE("split at " + std::to_string(i));
    run({i});
  }
  for (size_t i = 0; i <= stream.size(); i += 7)
    for (size_t j = i; j <= stream.size(); j += 5) {
      SCOPED_TRACE("splits at " + std::to_string(i) + "," + std::to_string(j));
      run({i, j});
    }
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  run(everyByte);
}

// The 1-byte and 11-byte prefixes give NeedMore; the third read completes the 42-byte message and
// adds 10 bytes of the next, which stay buffered after the following NeedMore.
TEST(ZWCorvexCutter, MessageInThreeReadsIsHandedOnOnceAfterTheThird) {
  std::string m = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  ZWCorvexMessageCutter cutter(kLimits);
  std::shared_ptr<ZWWriteSingleData> out;
  cutter.append(B(m.substr(0, 1)));
  EXPECT_EQ(cutter.next(false, out), ZWCorvexMessageCutter::Status::NeedMore);
  cutter.append(B(m.substr(1, 10)));
  EXPECT_EQ(cutter.next(false, out), ZWCorvexMessageCutter::Status::NeedMore);
  cutter.append(B(m.substr(11) + "HTTP/1.1 2"));
  ASSERT_EQ(cutter.next(false, out), ZWCorvexMessageCutter::Status::Message);
  EXPECT_EQ(S(out->data), m);
  EXPECT_EQ(cutter.next(false, out), ZWCorvexMessageCutter::Status::NeedMore);
  EXPECT_EQ(cutter.buffered(), 10u);
}

// Each case is rejected on the first next call with a reason and without setting out; "00 00 00
// 40" read little-endian is 0x40000000, far above the 4096 limit.
TEST(ZWCorvexCutter, MalformedInputIsRefusedWithoutTakingAnything) {
  struct C {
    const char* name;
    std::string bytes;
    bool encrypted;
  };
  std::vector<C> cases = {
      {"negative Content-Length", "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", false},
      {"huge Content-Length", "GET / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", false},
      {"endless head", std::string(2000, 'h'), false},
      {"negative frame", std::string("\xff\xff\xff\xff", 4) + std::string(16, 't'), true},
      {"huge frame", std::string("\x00\x00\x00\x40", 4) + std::string(16, 't'), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZWCorvexMessageCutter cutter(kLimits);
    cutter.append(B(c.bytes));
    std::shared_ptr<ZWWriteSingleData> out;
    std::string reason;
    EXPECT_EQ(cutter.next(c.encrypted, out, &reason), ZWCorvexMessageCutter::Status::Malformed);
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(out);
  }
}

TEST(ZWCorvexCutter, SlowHeadIsNotSearchedFromItsStartEachTime) {
  // 60 KiB of head arriving a byte at a time must stay linear; with a full
  // rescan per byte this would take billions of comparisons.
  ZWCorvexMessageCutter cutter({64 * 1024, 4096});
  std::shared_ptr<ZWWriteSingleData> out;
  // 19 + 61440 + 4 bytes stays under the 64 KiB head limit, and with no Content-Length the message
  // is the head alone.
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(60 * 1024, 'a') + "\r\n\r\n";
  for (char ch : head) {
    auto c = static_cast<uint8_t>(ch);
    cutter.append(&c, 1);
    if (cutter.next(false, out) == ZWCorvexMessageCutter::Status::Message) break;
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data.size(), head.size());
}

// Leading whitespace and a sign are accepted, parsing stops at the first non-digit, no digits
// gives 0, and values past the 64-bit range clamp to INT64_MAX or INT64_MIN instead of wrapping.
TEST(ZWCorvexFraming, LeadingInteger) {
  EXPECT_EQ(ZWLeadingInteger("42"), 42);
  EXPECT_EQ(ZWLeadingInteger("  +7 "), 7);
  EXPECT_EQ(ZWLeadingInteger("-3"), -3);
  EXPECT_EQ(ZWLeadingInteger("x1"), 0);
  EXPECT_EQ(ZWLeadingInteger(""), 0);
  EXPECT_EQ(ZWLeadingInteger("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(ZWLeadingInteger("-99999999999999999999"), INT64_MIN);
}

// Under the settings this test runs with, the limits are 64 KiB of head and 16 MiB per message,
// the values the benchmark passes directly.
TEST(ZWCorvexFraming, LimitsComeFromSettings) {
  auto l = ZWCorvexFramingLimits::fromSettings();
  EXPECT_EQ(l.maxHeadLength, 64u * 1024);
  EXPECT_EQ(l.maxMessageLength, 16 * 1024 * 1024);
}

}  // namespace
