// The reverse-control client: reassembly and mapping of frames as tables of
// injected events (each stream also fed split at every byte), and its
// connections against a loopback listener of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <limits>

#include "base/run_loop.h"
#include "platform/screen.h"
#include "reverse/KXCastWindowId.h"
#include "reverse/KXReverseCtrlSocket.h"
#include "reverse/reverse_test_support.h"
#include "testing/fake_event_injector.h"
#include "testing/fake_screen.h"

namespace {

using kx::Bytes;
using kx::testing::RecordingEventInjector;
using Lines = std::vector<std::string>;
using namespace reverse_test;

// The main screen: 1024 × 512 at (100, 50), so fractions of 1/1024 and 1/512
// are exact and the root's origin is not the screen's.
constexpr double kOriginX = 100, kOriginY = 50, kWidth = 1024, kHeight = 512;

// Fixture for the table tests and, through ReverseCtrlConnectionTest, the connection tests. It
// installs the recording injector and a single fake main screen, then puts the main run loop on
// virtual time, so a click's later release is reached by advancing the clock rather than by
// sleeping.
class ReverseCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::setEventInjectorForTesting(injector);
    screens = std::make_shared<kx::testing::FakeScreenSystem>();
    kx::platform::Screen s;
    s.displayId = 1;
    s.x = kOriginX;
    s.y = kOriginY;
    s.width = kWidth;
    s.height = kHeight;
    screens->screenList = {s};
    kx::platform::setScreenSystemForTesting(screens);
    // With virtual time on, the advance in run() is what lets delayed work such as a click's
    // release run. Nothing waits in real time.
    kx::RunLoop::main().setVirtualTime(true);
  }
  // The main loop is drained while still on virtual time, so pending releases reach the recording
  // injector before the fake globals are unset. The globals are then set back to null so no later
  // test sees this fixture's fakes.
  void TearDown() override {
    kx::reverse::setCastWindowIdSource(nullptr);
    kx::RunLoop::main().drain();
    kx::RunLoop::main().setVirtualTime(false);
    kx::platform::setScreenSystemForTesting(nullptr);
    kx::platform::setEventInjectorForTesting(nullptr);
  }

  // Feeds the chunks to a new socket, lets the clicks' releases come, and
  // returns what was injected.
  Lines run(const std::vector<Bytes>& chunks, std::shared_ptr<KXReverseCtrlSocket>* keep = nullptr) {
    // The injector is shared by every run() in a test, so it is cleared first; lines() then holds
    // only this stream's events.
    injector->clear();
    // A fresh socket per run starts with an empty buffer and touch state, so one split of a stream
    // cannot shape how the next split is read.
    auto sock = std::make_shared<KXReverseCtrlSocket>();
    // Each chunk is parsed on the socket's own serial queue, and sync waits for it. The chunks are
    // therefore taken in order, and all are done before time is advanced.
    for (auto& c : chunks) sock->controlScoketQueue().sync([&] { sock->takeApartForPacketFromData(c); });
    // 0.2 s of virtual time lets each delayed release come before the lines are read.
    kx::RunLoop::main().advance(0.2);
    // keep hands the socket back for a test that inspects its state afterwards; otherwise it is
    // dropped on return.
    if (keep) *keep = sock;
    return injector->lines();
  }

  // The same stream whole, split in two at every byte, and byte by byte must
  // give the same events.
  void expectStream(const Bytes& stream, const Lines& want, const char* name) {
    // A stream of n bytes is run n + 1 times: whole, split at k = 1 … n − 1 (neither piece is ever
    // empty), and once as n single bytes. For example, a 4-byte stream is split at 1, 2 and 3.
    EXPECT_EQ(run({stream}), want) << name << " whole";
    for (size_t k = 1; k < stream.size(); ++k) {
      Bytes a(stream.begin(), stream.begin() + k), b(stream.begin() + k, stream.end());
      EXPECT_EQ(run({a, b}), want) << name << " split at " << k;
    }
    std::vector<Bytes> bytes;
    for (uint8_t c : stream) bytes.push_back({c});
    EXPECT_EQ(run(bytes), want) << name << " byte by byte";
  }

  std::shared_ptr<RecordingEventInjector> injector = std::make_shared<RecordingEventInjector>();
  std::shared_ptr<kx::testing::FakeScreenSystem> screens;
};

// Fractions of the screen for a point in screen pixels.
float fx(double px) { return float(px / kWidth); }
// With kHeight 512, fy(256) is exactly 0.5f, so the fraction the socket decodes maps back to whole
// pixels.
float fy(double py) { return float(py / kHeight); }
// The expected injected point adds the screen's origin: at(512, 256) is the point (612, 306),
// formatted by point().
std::string at(double px, double py) { return point(kOriginX + px, kOriginY + py); }

TEST_F(ReverseCtrlTest, StreamsReassembleAndMapAsTables) {
  struct Case {
    const char* name;
    Bytes stream;
    Lines want;
  };
  // In the first case the cmd-1 click's release comes last, after the second click and the zoom,
  // while cmd 2 releases at once. So only some releases are delayed, and run() must advance time
  // to see them. In the last case, the NaN and infinite frames inject nothing, and (2.0, -1.0) is
  // clamped to (1, 0), i.e. screen pixel (1024, 0).
  const Case cases[] = {
      {"three frames in one read",
       cat({baseFrame({touch(fx(512), fy(256), 1, 0)}), baseFrame({touch(fx(10), fy(20), 2, 0)}),
            zoomFrame(1.5f)}),
       {"down 1 " + at(512, 256) + " b0 c1", "down 1 " + at(10, 20) + " b0 c2", "up 2 " + at(10, 20) + " b0 c2",
        "key 59 down", "scroll px 1 (-20,0)", "key 59 up", "up 2 " + at(512, 256) + " b0 c1"}},
      {"junk before the frame start",
       cat({Bytes{0x01, 0x7F, 0x02, 0x7F, 0x00, 0x7E}, baseFrame({touch(fx(1), fy(2), 1, 0)})}),
       {"down 1 " + at(1, 2) + " b0 c1", "up 2 " + at(1, 2) + " b0 c1"}},
      {"kind 2 and a length of 5 are consumed silently",
       cat({frame(2, Bytes(11, 0)), frame(0, Bytes(5, 0)), baseFrame({touch(fx(3), fy(4), 2, 0)})}),
       {"down 1 " + at(3, 4) + " b0 c2", "up 2 " + at(3, 4) + " b0 c2"}},
      {"a kind-1 body shorter than a record", cat({frame(1, Bytes(11, 0)), zoomFrame(0.8f)}),
       {"key 59 down", "scroll px 1 (20,0)", "key 59 up"}},
      {"cmd 1 with two records is a right click",
       baseFrame({touch(fx(30), fy(40), 1, 0), touch(fx(60), fy(80), 1, 0, 1)}),
       {"down 3 " + at(30, 40) + " b1 c1", "up 4 " + at(30, 40) + " b1 c1"}},
      {"zoom scales 1.5, 0.8 and 1.0", cat({zoomFrame(1.5f), zoomFrame(0.8f), zoomFrame(1.0f)}),
       {"key 59 down", "scroll px 1 (-20,0)", "key 59 up", "key 59 down", "scroll px 1 (20,0)", "key 59 up"}},
      {"one-finger moves drag only in the moved phase",
       cat({baseFrame({touch(fx(5), fy(5), 0, 0)}), baseFrame({touch(fx(6), fy(7), 0, 1)}),
            baseFrame({touch(fx(8), fy(9), 0, 2)})}),
       {"drag 6 " + at(6, 7) + " b0 c1"}},
      {"cmd 3 at 0 twice presses once, at 2 releases",
       cat({baseFrame({touch(fx(100), fy(100), 3, 0)}), baseFrame({touch(fx(101), fy(100), 3, 0)}),
            baseFrame({touch(fx(120), fy(110), 0, 1)}), baseFrame({touch(fx(130), fy(110), 3, 2)})}),
       {"down 1 " + at(100, 100) + " b0 c1", "drag 6 " + at(120, 110) + " b0 c1", "up 2 " + at(130, 110) + " b0 c1"}},
      {"lengths 0 and 128 and above are skipped, the next frame acted on",
       cat({Bytes{0x7F, 0x7F, 0x00, 0x00}, Bytes{0x7F, 0x7F, 0x00, 0x80}, Bytes{0x7F, 0x7F, 0x01, 0xF5},
            baseFrame({touch(fx(7), fy(8), 2, 0)})}),
       {"down 1 " + at(7, 8) + " b0 c2", "up 2 " + at(7, 8) + " b0 c2"}},
      {"non-finite coordinates are dropped, fractions clamped",
       cat({baseFrame({touch(std::numeric_limits<float>::quiet_NaN(), 0.5f, 1, 0)}), baseFrame({touch(0.5f, std::numeric_limits<float>::infinity(), 2, 0)}),
            baseFrame({touch(2.0f, -1.0f, 2, 0)})}),
       {"down 1 " + at(kWidth, 0) + " b0 c2", "up 2 " + at(kWidth, 0) + " b0 c2"}},
  };
  // Every case goes through expectStream, so every case is also checked at every split point and
  // byte by byte.
  for (auto& c : cases) expectStream(c.stream, c.want, c.name);
}

TEST_F(ReverseCtrlTest, TwoFingerMovesScrollByTheirTravel) {
  auto two = [](double px, double py, int8_t phase) {
    return baseFrame({touch(fx(px), fy(py), 0, phase), touch(fx(px + 50), fy(py), 0, phase, 1)});
  };
  const Bytes stream = cat({two(500, 250, 1),    // no last point: moves the pointer there
                            two(503, 243, 1),    // dx +3, dy -7: vertical, -7
                            two(508, 248, 1),    // dx 5, dy 5: a tie goes vertical
                            two(498, 249, 1),    // dx -10, dy 1: horizontal, left
                            two(498.5, 249, 1),  // under one point: a scroll of 0
                            two(520, 249, 2),    // ended: scrolls, then forgets the point
                            two(530, 249, 1)});  // a new touch starts again by moving
  // Vertical travel shows as "px 1 (dy,0)" and horizontal as "px 2 (0,dx)". Only whole pixels are
  // kept: the 0.5 px move gives 0, and the last move of 21.5 px gives 21.
  expectStream(stream,
               {"drag 6 " + at(500, 250) + " b0 c1", "scroll px 1 (-7,0)", "scroll px 1 (5,0)", "scroll px 2 (0,-10)",
                "scroll px 2 (0,0)", "scroll px 2 (0,21)", "drag 6 " + at(530, 249) + " b0 c1"},
               "two-finger moves");
}

// Two cmd-3 presses at phase 0 inject one down. The socket keeps the button down at that point
// until a phase-2 frame releases it.
TEST_F(ReverseCtrlTest, TouchStateFollowsTheFrames) {
  std::shared_ptr<KXReverseCtrlSocket> sock;
  run({baseFrame({touch(fx(100), fy(100), 3, 0)}), baseFrame({touch(fx(100), fy(100), 3, 0)})}, &sock);
  // The state is read on the socket's serial queue, where the parsing runs, so no parse is in
  // progress while it is checked.
  sock->controlScoketQueue().sync([&] {
    EXPECT_TRUE(sock->touchDown());
    EXPECT_EQ(sock->lastPoint(), (KXPoint{kOriginX + 100, kOriginY + 100}));
    sock->takeApartForPacketFromData(baseFrame({touch(fx(200), fy(100), 3, 2)}));
    EXPECT_FALSE(sock->touchDown());
    // A release forgets the last point and goes back to (0, 0).
    EXPECT_EQ(sock->lastPoint(), (KXPoint{0, 0}));
  });
  EXPECT_EQ(injector->lines(), (Lines{"down 1 " + at(100, 100) + " b0 c1", "up 2 " + at(200, 100) + " b0 c1"}));
}

// Large runs of bytes that never complete a frame must not grow the buffer. 131 is the bound
// checked after 100000 junk bytes and 5000 frame-start bytes.
TEST_F(ReverseCtrlTest, BytesWithoutAFrameStartAreNotKept) {
  std::shared_ptr<KXReverseCtrlSocket> sock;
  run({Bytes(100000, 0x01), Bytes(5000, 0x7F) /* an unfinished frame start */}, &sock);
  sock->controlScoketQueue().sync([&] { EXPECT_LE(sock->bufferedByteCount(), 131u); });
  // This run replaces sock with a new socket, so the single byte counted below is what 100000 junk
  // bytes and one 0x7F leave behind.
  run({Bytes(100000, 0x42), Bytes{0x7F}}, &sock);
  sock->controlScoketQueue().sync([&] {
    EXPECT_EQ(sock->bufferedByteCount(), 1u);
    // The kept byte is the start of a frame whose remaining header and one touch record arrive in
    // this later call. The frame is still acted on.
    sock->takeApartForPacketFromData(cat({Bytes{0x7F, 0x00, 11}, touch(fx(9), fy(9), 2, 0)}));
  });
  // Neither junk run injected anything: the only lines are this frame's click, since run() cleared
  // the injector at its start.
  EXPECT_EQ(injector->lines(), (Lines{"down 1 " + at(9, 9) + " b0 c2", "up 2 " + at(9, 9) + " b0 c2"}));
  EXPECT_TRUE(injector->lines().size() == 2u);
}

// While the source reports a cast window id, both a touch and a zoom frame are read and inject
// nothing. Once the source is cleared, the same kind of frame yields its two lines again.
TEST_F(ReverseCtrlTest, WhileAWindowIsCastTouchesAreConsumedButIgnored) {
  kx::reverse::setCastWindowIdSource([] { return int64_t(42); });
  EXPECT_EQ(run({baseFrame({touch(0.5f, 0.5f, 1, 0)}), zoomFrame(2.0f)}), Lines{});
  kx::reverse::setCastWindowIdSource(nullptr);
  EXPECT_EQ(run({baseFrame({touch(0.5f, 0.5f, 2, 0)})}).size(), 2u);
}

// With an empty screen list, even a point at the middle of the screen maps to (0, 0).
TEST_F(ReverseCtrlTest, WithNoMainScreenEveryPointIsTheOrigin) {
  screens->screenList.clear();
  EXPECT_EQ(run({baseFrame({touch(0.5f, 0.5f, 2, 0)})}), (Lines{"down 1 (0,0) b0 c2", "up 2 (0,0) b0 c2"}));
}

// --- connections ------------------------------------------------------------

struct Delegate : KXReverseCtrlSocketDelegate {
  Waiter& w;
  explicit Delegate(Waiter& waiter) : w(waiter) {}
  // Each callback becomes one string in the Waiter, so tests can wait for it and compare the
  // callbacks in order.
  void reverseCtrlSocketOnError(KXReverseCtrlSocket&, const kx::Error& e) override {
    w.push("error " + std::to_string(e.code) + " " + e.domain + " " + e.message());
  }
  void reverseCtrlSocketConnectSucceedToHost(KXReverseCtrlSocket&, const std::string& host, uint16_t) override {
    w.push("connected " + host);
  }
  void reverseCtrlSocketDisconnect(KXReverseCtrlSocket&) override { w.push("disconnected"); }
};

class ReverseCtrlConnectionTest : public ReverseCtrlTest {
 protected:
  void SetUp() override {
    ReverseCtrlTest::SetUp();
    // Real sockets: real time (the clicks' releases are not used here).
    kx::RunLoop::main().setVirtualTime(false);
    sock = std::make_shared<KXReverseCtrlSocket>();
    sock->delegate = delegate;
  }
  void TearDown() override {
    // Disconnect first so no callback reaches the delegate late. The last reference is then
    // dropped inside the main run loop's sync.
    if (sock) sock->disconnectSocket();
    kx::RunLoop::main().sync([&] { sock.reset(); });
    ReverseCtrlTest::TearDown();
  }
  Waiter waiter;
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>(waiter);
  std::shared_ptr<KXReverseCtrlSocket> sock;
};

TEST_F(ReverseCtrlConnectionTest, RefusedConnectGivesTheErrorAndStaysUsable) {
  sock->connectToServerWithIp("", 7100);
  // The snapshot is taken without waiting, so for an empty host the error has been delivered by
  // the time the connect call returns.
  EXPECT_EQ(waiter.snapshot(),
            (Lines{"error -2301 ZWCorvexReverseCtrlErrorDomain connect corvex initiate connect failed!"}));
  EXPECT_FALSE(sock->isConnect());
  // Nobody listening: only the disconnect callback, no error.
  Listener closed;
  // The listener's port is read and then closed, leaving a port with nobody listening: that
  // connect ends with only the disconnect callback.
  const uint16_t deadPort = closed.port();
  closed.close();
  sock->connectToServerWithIp("127.0.0.1", deadPort);
  ASSERT_TRUE(waiter.waitFor("disconnected"));
  EXPECT_FALSE(sock->isConnect());
  EXPECT_EQ(waiter.count("error -2301 ZWCorvexReverseCtrlErrorDomain connect corvex initiate connect failed!"), 1u);
  // Still usable: a later connect comes up (the port's high bits are dropped).
  Listener server;
  // For example, port 40000 passed as 105536 still reaches 40000.
  sock->connectToServerWithIp("127.0.0.1", int64_t(server.port()) + 0x10000);
  ASSERT_TRUE(waiter.waitFor("connected 127.0.0.1"));
  EXPECT_TRUE(sock->isConnect());
}

TEST_F(ReverseCtrlConnectionTest, SplitFramesActOnceAndAHeldButtonIsReleasedWhenTheConnectionEnds) {
  Listener server;
  sock->connectToServerWithIp("127.0.0.1", server.port());
  int peer = server.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waiter.waitFor("connected 127.0.0.1"));
  const Bytes press = baseFrame({touch(fx(10), fy(10), 3, 0)});
  // The first 6 bytes and the rest are sent 20 ms apart, so they likely arrive as separate reads.
  // The frame must act once: one down.
  sendAll(peer, Bytes(press.begin(), press.begin() + 6));
  usleep(20000);
  sendAll(peer, Bytes(press.begin() + 6, press.end()));
  ASSERT_TRUE(injector->waitForCount(1));
  // Half a frame, then the receiver goes away: the button comes up, the half is forgotten.
  sendAll(peer, Bytes(press.begin(), press.begin() + 9));
  usleep(20000);
  ::close(peer);
  ASSERT_TRUE(waiter.waitFor("disconnected"));
  ASSERT_TRUE(injector->waitForCount(2));
  EXPECT_FALSE(sock->isConnect());

  // The next connection starts clean: the same press presses again.
  sock->connectToServerWithIp("127.0.0.1", server.port());
  peer = server.accept();
  ASSERT_TRUE(waiter.waitFor("connected 127.0.0.1", 2));
  sendAll(peer, press);
  ASSERT_TRUE(injector->waitForCount(3));
  // Our own disconnect releases it as well.
  sock->disconnectSocket();
  EXPECT_FALSE(sock->isConnect());
  ASSERT_TRUE(waiter.waitFor("disconnected", 2));
  ASSERT_TRUE(injector->waitForCount(4));
  ::close(peer);
  EXPECT_EQ(injector->lines(), (Lines{"down 1 " + at(10, 10) + " b0 c1", "up 2 " + at(10, 10) + " b0 c1",
                                      "down 1 " + at(10, 10) + " b0 c1", "up 2 " + at(10, 10) + " b0 c1"}));
}

TEST_F(ReverseCtrlConnectionTest, ConnectingAgainReplacesTheConnection) {
  Listener a, b;
  sock->connectToServerWithIp("127.0.0.1", a.port());
  int pa = a.accept();
  ASSERT_TRUE(waiter.waitFor("connected 127.0.0.1"));
  sock->connectToServerWithIp("127.0.0.1", b.port());
  int pb = b.accept();
  ASSERT_TRUE(waiter.waitFor("connected 127.0.0.1", 2));
  EXPECT_TRUE(sock->isConnect());
  // The first connection was closed by us.
  char c;
  // recv returning 0 means an orderly close from our side when the second connect replaced the
  // first.
  EXPECT_EQ(::recv(pa, &c, 1, 0), 0);
  // Nothing is ever sent to the receiver.
  timeval tv{0, 100000};
  setsockopt(pb, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LT(::recv(pb, &c, 1, 0), 1);
  ::close(pa);
  ::close(pb);
}

}  // namespace
