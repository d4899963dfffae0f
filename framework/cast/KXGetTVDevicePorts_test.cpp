/*
 * Tests the client at three levels. Framing and parsing are fed straight into
 * takeApartForPacketFromData on private instances. Whole requests run through the shared client
 * against ScriptedServer on loopback. The same orders run against the reference receiver. Waiter
 * collects callbacks across threads with a 10 s real-time limit, and the time-out tests switch the
 * main run loop to virtual time and advance it. TearDown clears the shared client's callback,
 * timer and socket on the loop, so a request left pending by one test cannot make the next test's
 * requests busy.
 */
#include "cast/KXGetTVDevicePorts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "base/value_codec.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"

namespace {

using kx::Bytes;
using kx::Dictionary;
using kx::RunLoop;
using namespace std::chrono_literals;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string plistText(const kx::Value& v) { return *kx::toXMLPropertyList(v); }

// Content-Length counts bytes, not characters, so bodies with multi-byte text frame correctly.
std::string reply(const std::string& statusLine, const std::string& body) {
  return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A loopback peer that plays one script for every connection it accepts:
// read one request (head and Content-Length body), then write the pieces
// (pausing between them), then close or keep the connection open.
class ScriptedServer {
 public:
  struct Script {
    std::vector<std::string> pieces;  // the answer, possibly in pieces
    bool closeAfter = true;           // close once answered; otherwise wait for the client to close
    std::chrono::milliseconds pause{0};  // before every piece
  };

  // Binds port 0 on loopback so the kernel picks a free port, reads it back with getsockname, then
  // starts the accept thread; port is valid as soon as the constructor returns.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends every poll loop within about 20 ms, so join returns even while a connection still
  // waits for the client to close.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  uint16_t port = 0;

  size_t accepted() const { return accepted_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }
  bool waitForRequests(size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 10s, [&] { return requests_.size() >= n; });
  }
  // Waits until the client closed every connection it opened.
  bool waitForClientClose() {
    std::unique_lock l(m_);
    // Needs at least one accepted connection, so it cannot pass before the client connected.
    // closedByClient_ only grows for scripts with closeAfter false.
    return cv_.wait_for(l, 10s, [&] { return closedByClient_ >= accepted_.load() && accepted_ > 0; });
  }

 private:
  // Polls in 20 ms slices so stop_ is noticed; it returns false only when stopping.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    std::vector<std::thread> conns;
    // Each connection gets its own thread, so a slow or waiting script does not hold up later
    // connections; all are joined on stop.
    while (readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      conns.emplace_back([this, c] { talk(c); });
    }
    for (auto& t : conns) t.join();
  }
  void talk(int c) {
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[4096];
    bool complete = false;
    // Reads until the head and its Content-Length body are in, or the peer closes. Example: a head
    // end at index 40 and a 10-byte body need 40+4+10=54 bytes.
    while (!complete && readable(c)) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t body = 0, cl = in.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; only a field before the head end counts.
      if (cl != std::string::npos && cl < end) body = std::stoul(in.substr(cl + 16));
      complete = in.size() >= end + 4 + body;
    }
    {
      std::lock_guard l(m_);
      // The request is recorded even if incomplete, so waitForRequests also sees a client that
      // stopped early.
      requests_.push_back(in);
      cv_.notify_all();
    }
    for (auto& piece : script_.pieces) {
      if (script_.pause.count()) std::this_thread::sleep_for(script_.pause);
      (void)!::write(c, piece.data(), piece.size());
    }
    // Reading until EOF counts the client's own close, which waitForClientClose and the time-out
    // tests check.
    if (!script_.closeAfter) {
      while (readable(c)) {
        if (::read(c, buf, sizeof buf) <= 0) {
          std::lock_guard l(m_);
          ++closedByClient_;
          cv_.notify_all();
          break;
        }
      }
    }
    ::close(c);
  }

  Script script_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  size_t closedByClient_ = 0;
};

struct Outcome {
  std::optional<Dictionary> reply;
  // 99 means no callback came; no state the client gives takes that value.
  int64_t state = 99;
};

// Waits (real time) for the callback a request started on the main loop.
class Waiter {
 public:
  KXGetTVDevicePorts::CallBack callback() {
    return [this](const std::optional<Dictionary>& r, int64_t state) {
      std::lock_guard l(m_);
      outcomes_.push_back({r, state});
      cv_.notify_all();
    };
  }
  std::optional<Outcome> wait(size_t index = 0) {
    std::unique_lock l(m_);
    // Gives nullopt after 10 s of real time, which the callers turn into a test failure.
    if (!cv_.wait_for(l, 10s, [&] { return outcomes_.size() > index; })) return std::nullopt;
    return outcomes_[index];
  }
  size_t count() {
    std::lock_guard l(m_);
    return outcomes_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

// The dictionary order() sends; the reference receiver cases expect its "stage" back in an RTSP
// reply.
const Dictionary kStop{{"stage", "stop"}, {"media", "mirror"}};

class GetTVDevicePortsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave the shared client idle for the next test.
    RunLoop::main().sync([] {
      auto& c = KXGetTVDevicePorts::sharedGetTVDevicePorts();
      c.callback = nullptr;
      if (c.timeoutTimer) c.timeoutTimer->invalidate();
      c.timeoutTimer.reset();
      if (c.raopSocket) c.raopSocket->disconnect();
    });
    RunLoop::main().setVirtualTime(false);
  }
  // Goes through the shared client and the main loop, like production callers.
  Outcome order(uint16_t port, double timeout = 10.0) {
    Waiter w;
    KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", port, kStop, timeout, w.callback());
    auto o = w.wait();
    EXPECT_TRUE(o) << "no callback";
    return o.value_or(Outcome{});
  }
  kx::testing::ScopedSettingsRoot root;
};

// The reply table: what each whole reply gives.
struct ReplyCase {
  const char* what;
  std::string bytes;
  int64_t state;
  bool dictionary;
};

std::vector<ReplyCase> replyTable() {
  // The name holds multi-byte characters, so the every-byte splits fall inside them too.
  const std::string dict = plistText(kx::Value(Dictionary{{"eventPort", 7100}, {"name", "会议室 ✓"}}));
  const std::string array = plistText(kx::Value(kx::Array{1, 2}));
  // Each case is one whole reply, its expected state, and whether a dictionary reaches the
  // callback. HTTP 200 gives 1 without a dictionary even with a plist body, and only the exact 401
  // reason text gives 5.
  return {
      {"HTTP 200 without body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, false},
      {"HTTP 200 head only", "HTTP/1.1 200 OK\r\nCSeq: 1\r\n\r\n", 1, false},
      {"HTTP 200 with a plist body", reply("HTTP/1.1 200 OK", dict), 1, false},
      {"RTSP 200 with a dictionary", reply("RTSP/1.0 200 OK", dict), 1, true},
      {"RTSP 200 empty", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 3, false},
      {"RTSP 200 head only", "RTSP/1.0 200 OK\r\n\r\n", 3, false},
      {"RTSP 200 array", reply("RTSP/1.0 200 OK", array), 3, false},
      {"RTSP 200 not a plist", reply("RTSP/1.0 200 OK", "hello"), 3, false},
      {"RTSP 200 body not UTF-8", reply("RTSP/1.0 200 OK", "\xff\xfe<plist/>"), 3, false},
      {"RTSP 401", "RTSP/1.0 401 Bad Request\r\nContent-Length: 0\r\n\r\n", 5, false},
      {"RTSP 401 other text", "RTSP/1.0 401 Unauthorized\r\n\r\n", 3, false},
      {"HTTP 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 3, false},
      {"HTTP 200 longer reason", "HTTP/1.1 200 OKAY\r\n\r\n", 1, false},  // the prefix is what counts
      {"body holding a head end", reply("RTSP/1.0 200 OK", "<plist>\r\n\r\n</plist>"), 3, false},
      {"bytes before the status line", "junk\r\n" + reply("RTSP/1.0 200 OK", dict), 1, true},
      {"status line after a partial one", "RTSP/1.HTTP/1.1 200 OK\r\n\r\n", 1, false},
      {"two replies: the first decides", "RTSP/1.0 401 Bad Request\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 5, false},
      {"Content-Length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 3, false},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 3, false},
      {"Content-Length with spaces", "RTSP/1.0 200 OK\r\nContent-Length:    " + std::to_string(dict.size()) +
                                         "\r\n\r\n" + dict, 1, true},
  };
}

// A fresh client per call, so nothing survives between cases. It checks that there is at most one
// callback, and that after it the client holds no callback.
Outcome frameInPieces(const std::vector<std::string_view>& pieces) {
  auto client = std::make_shared<KXGetTVDevicePorts>();
  Outcome out;
  int calls = 0;
  client->callback = [&](const std::optional<Dictionary>& r, int64_t s) {
    out = {r, s};
    ++calls;
  };
  for (auto p : pieces) client->takeApartForPacketFromData(bytesOf(p));
  EXPECT_LE(calls, 1);
  EXPECT_FALSE(client->callback != nullptr && calls == 1);
  return out;
}

TEST_F(GetTVDevicePortsTest, ReplyTableWholeAndSplitAtEveryByte) {
  kx::testing::LogCapture quiet;  // the framing logs every buffer
  for (auto& c : replyTable()) {
    Outcome whole = frameInPieces({c.bytes});
    EXPECT_EQ(whole.state, c.state) << c.what;
    EXPECT_EQ(whole.reply.has_value(), c.dictionary) << c.what;
    if (c.dictionary && whole.reply) {
      EXPECT_EQ(whole.reply->at("eventPort").integerValue(), 7100);
      EXPECT_EQ(whole.reply->at("name").stringValue(), "会议室 ✓");
    }
    // Every split, inside the status line, the head, the Content-Length and
    // inside the multi-byte characters of the body, gives the same answer.
    std::string_view all(c.bytes);
    // Every split from 1 to size-1. The loop stops at the first wrong split to keep the failure
    // output short.
    for (size_t k = 1; k < all.size(); ++k) {
      Outcome split = frameInPieces({all.substr(0, k), all.substr(k)});
      EXPECT_EQ(split.state, c.state) << c.what << " split at " << k;
      EXPECT_EQ(split.reply.has_value(), c.dictionary) << c.what << " split at " << k;
      if (split.state != c.state) break;
    }
  }
}

TEST_F(GetTVDevicePortsTest, FramingWaitsDropsAndBounds) {
  kx::testing::LogCapture quiet;
  // Nothing decides before the reply is whole.
  EXPECT_EQ(frameInPieces({"RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12345"}).state, 99);
  EXPECT_EQ(frameInPieces({"HTTP/1.1 200 OK\r\n"}).state, 99);
  // A buffer without any status line is dropped; what follows is read afresh.
  EXPECT_EQ(frameInPieces({"garbage without a status line", "HTTP/1.1 200 OK\r\n\r\n"}).state, 1);
  {
    auto client = std::make_shared<KXGetTVDevicePorts>();
    client->callback = [](auto&, int64_t) {};
    client->takeApartForPacketFromData(bytesOf("no status line at all, just bytes"));
    // Junk without any marker or marker prefix empties the buffer completely.
    EXPECT_TRUE(client->receivedPacketQueue.empty());
    client->takeApartForPacketFromData(bytesOf("xxxxRTSP/1"));
    // Four junk bytes go; the 6 that could start "RTSP/1.0" stay.
    EXPECT_EQ(std::string(client->receivedPacketQueue.begin(), client->receivedPacketQueue.end()), "RTSP/1");
  }
  // The cap: a head that never ends, growing past it, gives 3.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("tvDevicePorts.maxReplyLength", 1024);
  std::string longHead = "RTSP/1.0 200 OK\r\nX-Filler: " + std::string(600, 'a');
  // 627 bytes of unfinished head stay under the cap; with 600 more bytes, 1227 exceed it.
  EXPECT_EQ(frameInPieces({longHead}).state, 99);
  EXPECT_EQ(frameInPieces({longHead, std::string(600, 'b')}).state, 3);
  // A declared length of 1025 is one over the cap, so the request ends before any body arrives.
  EXPECT_EQ(frameInPieces({"RTSP/1.0 200 OK\r\nContent-Length: 1025\r\n\r\n"}).state, 3);
  std::string dict = plistText(kx::Value(Dictionary{{"a", 1}}));
  // A small whole reply still passes under the lowered cap.
  EXPECT_EQ(frameInPieces({reply("RTSP/1.0 200 OK", dict)}).state, 1);
}

// A reply trickling in is logged as its buffer grows, each line showing the
// buffer only up to the bound of "log.maxReceivedBytes" and then its length.
TEST_F(GetTVDevicePortsTest, TheGrowingBufferIsLoggedUpToTheBound) {
  kx::testing::LogCapture log;
  auto client = std::make_shared<KXGetTVDevicePorts>();
  client->callback = [](auto&, int64_t) {};
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n";
  // 50000 body bytes are declared but only 20000 arrive, in 100-byte reads, so the reply never
  // completes and each of the 200 reads logs one line.
  reply += std::string(20000 - reply.size(), 'z');
  for (size_t at = 0; at < reply.size(); at += 100) client->takeApartForPacketFromData(bytesOf(reply.substr(at, 100)));
  size_t lines = 0;
  for (const auto& line : log.lines()) {
    if (line.find("收到的内容 ") == std::string::npos) continue;
    ++lines;
    // Every line stays bounded, even though the buffer reaches 20000 bytes.
    EXPECT_LE(line.size(), 1024u + 300) << line.substr(0, 200);
  }
  EXPECT_EQ(lines, 200u);
  EXPECT_TRUE(log.contains("收到的内容 HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\nzzz"));
  // The last line ends the shown part of the buffer and gives its full length.
  EXPECT_TRUE(log.contains("z\xE2\x80\xA6 (20000 bytes)"));
}

// A 401 answer ends each request at once with 5, so the five requests run one after another over
// fresh connections. The server's record of each is then compared byte for byte.
TEST_F(GetTVDevicePortsTest, RequestsAreByteExact) {
  ScriptedServer server({{"RTSP/1.0 401 Bad Request\r\n\r\n"}});
  Waiter w;
  KXGetTVDevicePorts::getTVDevicePortsWithIP("127.0.0.1", server.port, true, 7100, 10, w.callback());
  ASSERT_TRUE(w.wait(0));
  KXGetTVDevicePorts::getTVDeviceMacWithIP("127.0.0.1", server.port, 10, w.callback());
  ASSERT_TRUE(w.wait(1));
  KXGetTVDevicePorts::closeCastWithNoticeTVWithIP("127.0.0.1", server.port, 10, w.callback());
  ASSERT_TRUE(w.wait(2));
  const Dictionary info{{"stage", "setup"},
                        {"media", "mirror"},
                        {"info", Dictionary{{"event-port", 7100}, {"user-id", "u1"}, {"device-type", 2},
                                            {"sdk-version", "1.0"}}}};
  KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", server.port, info, 10, w.callback());
  ASSERT_TRUE(w.wait(3));
  KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", server.port, std::nullopt, 10, w.callback());
  ASSERT_TRUE(w.wait(4));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(w.wait(i)->state, 5) << i;

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::string tail =
      "X-CorVex-Client-Name: tobrenna\r\nX-CorVex-Client-Version: 2.3.8\r\nX-Corvex-Transport: tcp\r\n"
      "Content-Length: 0\r\nQuandel: gladmerra\r\n\r\n";
  // The default device id, since this test has not changed the setting yet.
  const std::string id = "X-CorVex-Device-ID: 0x5ac30e7b92d4\r\nX-CorVex-ProtocolVersion: 0\r\n";
  EXPECT_EQ(requests[0], "GET /stream RTSP/1.0\r\n" + id + "Event-Port: 7100\r\nX-CorVex-SpeakerAudio: 1\r\n" + tail);
  EXPECT_EQ(requests[1], "GET /mac_address RTSP/1.0\r\n" + id + tail);
  EXPECT_EQ(requests[2], "POST /close_cast RTSP/1.0\r\n" + id + tail);
  std::string body = plistText(kx::Value(info));
  EXPECT_EQ(requests[3],
            "POST /corvex-cast HTTP/1.1\r\nX-CorVex-ProtocolVersion: 0\r\nX-Corvex-Transport: tcp\r\n"
            "Content-Type: application/plist+xml\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  // The body is an XML property list with its declaration and root element, and it parses back to
  // the same dictionary.
  EXPECT_TRUE(body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << body;
  EXPECT_NE(body.find("<plist version=\"1.0\">"), std::string::npos);
  EXPECT_EQ(*kx::parsePropertyList(body), kx::Value(info));
  EXPECT_EQ(requests[4],
            "POST /corvex-cast HTTP/1.1\r\nX-CorVex-ProtocolVersion: 0\r\nX-Corvex-Transport: tcp\r\n"
            "Content-Type: application/plist+xml\r\nContent-Length: 0\r\n\r\n");

  // The device id is a setting of a fixed form.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("tvDevicePorts.deviceId", "0x0123456789ab");
  EXPECT_NE(KXGetTVDevicePorts::sharedGetTVDevicePorts().getMacInfoText().find("Device-ID: 0x0123456789ab\r\n"),
            std::string::npos);
  // A short id is rejected, and the default goes out instead.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("tvDevicePorts.deviceId", "0x0123");
  EXPECT_NE(KXGetTVDevicePorts::sharedGetTVDevicePorts().getMacInfoText().find("Device-ID: 0x5ac30e7b92d4\r\n"),
            std::string::npos);
}

// Each table case again, now through a real socket and the shared client.
TEST_F(GetTVDevicePortsTest, RepliesOverTheSocket) {
  for (auto& c : replyTable()) {
    ScriptedServer server({{c.bytes}});
    Outcome o = order(server.port);
    EXPECT_EQ(o.state, c.state) << c.what;
    EXPECT_EQ(o.reply.has_value(), c.dictionary) << c.what;
  }
  // Split pieces that really arrive apart: inside the head, and inside a
  // multi-byte character of the body.
  std::string dict = plistText(kx::Value(Dictionary{{"name", "会议室"}}));
  std::string whole = reply("RTSP/1.0 200 OK", dict);
  // One byte into the first character, so the first piece ends inside a 3-byte UTF-8 sequence.
  size_t inChar = whole.find("会") + 1;
  for (size_t at : {size_t{3}, size_t{20}, inChar}) {
    // The 30 ms pause before each piece makes it likely that they arrive as separate reads.
    ScriptedServer server({{whole.substr(0, at), whole.substr(at)}, true, 30ms});
    Outcome o = order(server.port);
    EXPECT_EQ(o.state, 1) << at;
    ASSERT_TRUE(o.reply) << at;
    EXPECT_EQ(o.reply->at("name").stringValue(), "会议室");
  }
}

TEST_F(GetTVDevicePortsTest, ClosedRefusedAndOutOfRange) {
  {
    // The server reads the request and closes without answering, so the disconnect ends the
    // request with 0.
    ScriptedServer server(ScriptedServer::Script{{}, true});  // reads the request, closes without answering
    EXPECT_EQ(order(server.port).state, 0);
  }
  {
    // Framing drops the junk, and the close that follows gives 0.
    ScriptedServer server({{"garbage, no status line"}, true});
    EXPECT_EQ(order(server.port).state, 0);
  }
  {
    uint16_t port;
    {
      // The server is destroyed here, so its port refuses the connection that follows.
      ScriptedServer gone(ScriptedServer::Script{});
      port = gone.port;
    }
    EXPECT_EQ(order(port).state, 0);  // refused
  }
  ScriptedServer server({{"HTTP/1.1 200 OK\r\n\r\n"}});
  // 65536 plus the server's port would reach that port if cut to 16 bits; the server must see no
  // connection from any of these.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536} + server.port, int64_t{1} << 40}) {
    Waiter w;
    KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", port, kStop, 10, w.callback());
    auto o = w.wait();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->state, 0) << port;
  }
  EXPECT_EQ(server.accepted(), 0u);  // the low 16 bits never reached it
  Waiter w;
  // An empty host also ends with state 0.
  KXGetTVDevicePorts::corvexCastWithIP("", 5000, kStop, 10, w.callback());
  EXPECT_EQ(w.wait()->state, 0);
  // After all these failures the client answers a normal request again.
  EXPECT_EQ(order(server.port).state, 1);  // and the client is idle again
}

TEST_F(GetTVDevicePortsTest, TimeOutOnVirtualTime) {
  ScriptedServer server(ScriptedServer::Script{{}, false});  // reads the request and never answers
  RunLoop::main().setVirtualTime(true);
  Waiter w;
  KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", server.port, kStop, 15.0, w.callback());
  ASSERT_TRUE(server.waitForRequests(1));
  // 14.9 s of virtual time leaves the 15 s timer pending; 0.2 s more fires it.
  RunLoop::main().advance(14.9);
  RunLoop::main().drain();
  EXPECT_EQ(w.count(), 0u);
  RunLoop::main().advance(0.2);
  auto o = w.wait();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->state, -1);
  EXPECT_TRUE(server.waitForClientClose());  // and the connection was closed
  // 30 more seconds must not bring a second callback.
  RunLoop::main().advance(30);
  RunLoop::main().drain();
  EXPECT_EQ(w.count(), 1u);  // exactly once
}

TEST_F(GetTVDevicePortsTest, BusyLeavesTheWaitingRequestAlone) {
  std::string dict = plistText(kx::Value(Dictionary{{"ok", true}}));
  ScriptedServer server({{reply("RTSP/1.0 200 OK", dict)}, true, 200ms});
  Waiter first, second;
  // Both calls run inside one loop task, so the second sees the first's callback and valid timer
  // and is answered 4 at once. The server's 200 ms pause keeps the first waiting meanwhile.
  RunLoop::main().sync([&] {
    KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", server.port, kStop, 10, first.callback());
    KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", server.port, kStop, 10, second.callback());
    // Refused at once, on the calling thread.
    EXPECT_EQ(second.count(), 1u);
  });
  EXPECT_EQ(second.wait()->state, 4);
  auto o = first.wait();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->state, 1);
  ASSERT_TRUE(o->reply);
  EXPECT_EQ(o->reply->at("ok"), kx::Value(true));
  // The refused request never opened a connection.
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(second.count(), 1u);
}

TEST_F(GetTVDevicePortsTest, ACallbackIssuesTheNextRequest) {
  // The first request's connection closes after its answer; its late
  // disconnect must not end the second request, made from the callback.
  ScriptedServer server({{"HTTP/1.1 200 OK\r\n\r\n"}, false, 50ms});
  Waiter w;
  // Each callback records its outcome and, while left is above zero, starts the next request: four
  // requests in all.
  std::function<void(int)> next = [&](int left) {
    KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", server.port, kStop, 10,
                                         [&, left](const std::optional<Dictionary>& r, int64_t s) {
                                           w.callback()(r, s);
                                           if (left > 0) next(left - 1);
                                         });
  };
  // Posted so the first request starts on the main loop, like the ones that follow from callbacks.
  RunLoop::main().post([&] { next(3); });
  for (size_t i = 0; i < 4; ++i) {
    auto o = w.wait(i);
    ASSERT_TRUE(o) << i;
    EXPECT_EQ(o->state, 1) << i;
  }
  // Each request used its own connection, and the client closed all of them.
  EXPECT_EQ(server.accepted(), 4u);
  EXPECT_TRUE(server.waitForClientClose());
}

// Against the reference receiver (its own framing and plist reader).
TEST_F(GetTVDevicePortsTest, ReferenceReceiverOrders) {
  {
    kx::testing::ReferenceReceiver rr;
    ASSERT_TRUE(rr.started());
    const Dictionary info{{"stage", "setup"},
                          {"media", "mirror"},
                          {"info", Dictionary{{"event-port", 7100}, {"user-id", "用户"}}}};
    Waiter w;
    KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", rr.port(), info, 15, w.callback());
    auto o = w.wait();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->state, 1);
    // An HTTP 200 gives state 1, but its body does not reach the callback.
    EXPECT_FALSE(o->reply);  // an HTTP answer's body reaches nobody
    ASSERT_TRUE(rr.waitFor("cast_order"));
    auto req = rr.events("cast_order").at(0);
    EXPECT_EQ(req["body"]["stage"], "setup");
    EXPECT_EQ(req["body"]["info"]["event-port"], 7100);
    EXPECT_EQ(req["body"]["info"]["user-id"], "用户");
    EXPECT_EQ(req["content_type"], "application/plist+xml");
  }
  struct Case {
    std::vector<std::string> args;
    int64_t state;
    bool dictionary;
  };
  // Each case starts a receiver with the given arguments. The tests expect the state, whether a
  // dictionary arrives, and for dictionaries the "stage" value that order() sent.
  const Case cases[] = {
      {{"--rtsp"}, 1, true},  // RTSP answer with the plist dictionary
      {{"--rtsp", "--trickle"}, 1, true},
      {{"--trickle"}, 1, false},
      {{"--rtsp", "--status", "/corvex-cast=401:Bad Request"}, 5, false},
      {{"--status", "/corvex-cast=500"}, 3, false},
      {{"--raw-reply", "/corvex-cast=RTSP/1.0 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n"}, 3, false},
      {{"--close-on", "/corvex-cast"}, 0, false},
  };
  for (auto& c : cases) {
    kx::testing::ReferenceReceiver rr(c.args);
    ASSERT_TRUE(rr.started());
    Outcome o = order(rr.port(), 15);
    EXPECT_EQ(o.state, c.state) << c.args.back();
    EXPECT_EQ(o.reply.has_value(), c.dictionary) << c.args.back();
    if (c.dictionary && o.reply) {
      EXPECT_EQ(o.reply->at("stage").stringValue(), "stop");
    }
  }
  // A receiver that withholds its answer: the time-out, on virtual time.
  kx::testing::ReferenceReceiver rr({"--withhold", "/corvex-cast"});
  ASSERT_TRUE(rr.started());
  RunLoop::main().setVirtualTime(true);
  Waiter w;
  KXGetTVDevicePorts::corvexCastWithIP("127.0.0.1", rr.port(), kStop, 15.0, w.callback());
  ASSERT_TRUE(rr.waitFor("withheld", "/corvex-cast"));
  RunLoop::main().advance(15.0);
  auto o = w.wait();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->state, -1);
  EXPECT_TRUE(rr.waitFor("closed"));
}

}  // namespace
