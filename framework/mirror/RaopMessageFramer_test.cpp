// RaopMessageFramer over streams of replies cut at every byte and read in
// pieces of 1, 2, 3 and 7 bytes and all at once: the framer keeps what it has
// searched and read between reads, so a head end split across reads, a body
// that arrives later than its head, and a message start split across reads
// are each their own path. The expected messages are written out in full.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirror/RaopSocketClient.h"

namespace {

struct Message {
  std::string head;  // status line, head lines and the blank line
  std::string body;
};

struct Stream {
  const char* name;
  const char* replyStart;
  std::string noise;  // before the first message
  std::vector<Message> messages;
};

// The RTSP replies of the RAOP client and the HTTP replies of the mirror
// socket, back to back, with bodies that hold what a framer might take for a
// head end or a message start.
const std::vector<Stream>& streams() {
  static const std::vector<Stream> all = {
      {"rtsp",
       "RTSP/",
       "xxRTS",
       {
           {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\n", "hello"},
           {"RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", ""},
           {"RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 3\r\ncontent-length: 4\r\n\r\n", "\r\n\r\n"},
           {"RTSP/1.0 200 OK\r\nContent-Length: 0\r\nCSeq: 4\r\n\r\n", ""},
           {"RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Type: application/octet-stream\r\nContent-Length:   20\r\n\r\n",
            std::string("RTSP/1.0 \0\x01\r\n\r\nGET /", 20)},
           {"RTSP/1.0 310 Temporary Redirect\r\nCSeq: 6\r\n\r\n", ""},
       }},
      {"http",
       "HTTP/1",
       "\r\n\r\nHTTP",
       {
           {"HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: 11\r\n\r\n", "<plist/>\r\n\r"},
           {"GET /stream.xml HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
           {"HTTP/1.0 200 OK\r\n\r\n", ""},
           {"HTTP/1.1 101 Switching Protocols\r\nCONTENT-LENGTH: 3\r\n\r\n", "abc"},
       }},
  };
  return all;
}

std::string wire(const Stream& s) {
  std::string out = s.noise;
  for (const auto& m : s.messages) out += m.head + m.body;
  return out;
}

// How many of the stream's messages end within its first n bytes.
size_t completeWithin(const Stream& s, size_t n) {
  size_t end = s.noise.size(), count = 0;
  for (const auto& m : s.messages) {
    end += m.head.size() + m.body.size();
    if (end <= n) ++count;
  }
  return count;
}

// Feeds the stream in the given pieces, taking every message each piece
// completes; after each piece exactly the messages that have fully arrived
// must have come out.
void feed(const Stream& s, const std::vector<size_t>& pieces, const std::string& how) {
  const std::string bytes = wire(s);
  RaopMessageFramer framer(s.replyStart, 1024);
  std::vector<std::string> out;
  size_t fed = 0;
  for (size_t n : pieces) {
    framer.append(kx::Bytes(bytes.begin() + fed, bytes.begin() + fed + n));
    fed += n;
    while (auto m = framer.next()) out.push_back(*m);
    ASSERT_FALSE(framer.failed()) << s.name << ", " << how << ", after " << fed << " bytes";
    ASSERT_EQ(out.size(), completeWithin(s, fed)) << s.name << ", " << how << ", after " << fed << " bytes";
  }
  ASSERT_EQ(fed, bytes.size());
  ASSERT_EQ(out.size(), s.messages.size()) << s.name << ", " << how;
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], s.messages[i].head + s.messages[i].body) << s.name << ", " << how << ", message " << i;
  EXPECT_EQ(framer.buffered(), 0u) << s.name << ", " << how;
}

TEST(RaopMessageFramerTest, CutsRepliesAtEverySplitPoint) {
  for (const auto& s : streams()) {
    const size_t size = wire(s).size();
    for (size_t at = 0; at <= size; ++at) feed(s, {at, size - at}, "split at " + std::to_string(at));
  }
}

TEST(RaopMessageFramerTest, CutsRepliesReadInSmallPieces) {
  for (const auto& s : streams()) {
    const size_t size = wire(s).size();
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size}) {
      std::vector<size_t> pieces;
      for (size_t at = 0; at < size; at += piece) pieces.push_back(std::min(piece, size - at));
      feed(s, pieces, "reads of " + std::to_string(piece));
    }
  }
}

// Each case is fed whole and a byte at a time: the bound holds for a message
// that arrives in pieces as for one that arrives at once.
TEST(RaopMessageFramerTest, RefusesMessagesPastTheBound) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> messages;  // those that come out before the refusal, if any
    bool failed;
  };
  const size_t bound = 47;
  const Case cases[] = {
      {"a message of exactly the bound",
       "RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n123456789",
       {"RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n123456789"},
       false},
      {"one byte more",
       "RTSP/1.0 200 OK\r\nContent-Length:  9\r\n\r\n123456789",
       {},
       true},
      {"a length past the bound, its body not sent",
       "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
       {},
       true},
      {"a negative length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", {}, true},
      {"a head that does not end",
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: " + std::string(40, 's'),
       {},
       true},
      {"a reply, then a head that does not end",
       "RTSP/1.0 200 OK\r\n\r\nRTSP/1.0 200 OK\r\nServer: " + std::string(40, 's'),
       {"RTSP/1.0 200 OK\r\n\r\n"},
       true},
      {"noise past the bound before a reply",
       std::string(200, 'n') + "RTSP/1.0 200 OK\r\n\r\n",
       {"RTSP/1.0 200 OK\r\n\r\n"},
       false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.bytes.size(), size_t{1}}) {
      RaopMessageFramer framer("RTSP/", bound);
      std::vector<std::string> out;
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        framer.append(kx::Bytes(c.bytes.begin() + at, c.bytes.begin() + std::min(at + piece, c.bytes.size())));
        while (auto m = framer.next()) out.push_back(*m);
      }
      EXPECT_EQ(out, c.messages) << c.name << ", reads of " << piece;
      EXPECT_EQ(framer.failed(), c.failed) << c.name << ", reads of " << piece;
    }
  }
}

}  // namespace
