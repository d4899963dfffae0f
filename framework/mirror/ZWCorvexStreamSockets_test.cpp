/*
 * Tests the video (stream) and audio (datagram) cast sockets against real loopback peers. A
 * Listener accepts the video connection and a UdpPeer collects datagrams. Delegate records
 * connect, disconnect and error callbacks under a mutex so test threads can wait on them. Socket
 * creation, connect and destruction all go through the main run loop's sync, and several tests run
 * loop().drain() before reading counters. The tests pin down packet order, the queued packet and
 * byte counters and their reset on reconnect, error codes, and the write timeout under virtual
 * time.
 */
#include "mirror/ZWCorvexStreamSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Every socket lifecycle call in these tests is routed through the process's main run loop.
kx::RunLoop& loop() { return kx::RunLoop::main(); }

// Binding to loopback with port 0 lets the kernel pick a free port, and getsockname reads the
// chosen port back. Binding and then closing the socket yields a port nobody listens on.
int boundSocket(int type, uint16_t& port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = boundSocket(SOCK_STREAM, port);
    // A fixed receive buffer (inherited by accepted sockets) keeps the kernel
    // from growing the window to tens of megabytes under a stalled reader.
    int size = 256 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::listen(fd, 4);
  }
  ~Listener() { ::close(fd); }
  // Blocks until a connection arrives, so a connect must already have been issued on the loop.
  int accept() { return ::accept(fd, nullptr, nullptr); }
};

// Each callback bumps its record under m and wakes cv, so waitFor sees the change whichever thread
// reported it.
struct Delegate : ZWCorvexVideoSocketDelegate {
  std::mutex m;
  std::condition_variable cv;
  int connects = 0, disconnects = 0;
  std::vector<int64_t> errors;
  void corvexVideoSocketConnectSucceedToHost(ZWCorvexVideoSocket&, const std::string&, uint16_t) override {
    std::lock_guard l(m);
    ++connects;
    cv.notify_all();
  }
  void corvexVideoSocketDisconnect(ZWCorvexVideoSocket&) override {
    std::lock_guard l(m);
    ++disconnects;
    cv.notify_all();
  }
  void corvexVideoSocketOnError(ZWCorvexVideoSocket&, const kx::Error& e) override {
    std::lock_guard l(m);
    errors.push_back(e.code);
    cv.notify_all();
  }
  template <class P>
  bool waitFor(P p) {
    std::unique_lock l(m);
    // Rechecks the predicate under m on each wake and returns false after 5 seconds without it,
    // which the callers' ASSERT/EXPECT turns into a failure.
    return cv.wait_for(l, 5s, p);
  }
};

// Polls without a lock, up to 500 times 10 ms apart (about 5 s), then makes one last check.
template <class P>
bool eventually(P p) {
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

struct VideoFixture : ::testing::Test {
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  std::shared_ptr<ZWCorvexVideoSocket> sock;
  Listener listener;
  int peer = -1;

  void SetUp() override {
    loop().sync([&] { sock = ZWCorvexVideoSocket::create(delegate); });
  }
  void TearDown() override {
    // The socket is released on the loop before the peer descriptor is closed, so its teardown
    // runs on the loop.
    loop().sync([&] { sock.reset(); });
    if (peer >= 0) ::close(peer);
  }
  void connect() {
    // The connect goes out on the loop, the accept happens on the test thread, and the helper then
    // waits for exactly one connect callback.
    loop().sync([&] { sock->connectToServerWithIp("127.0.0.1", listener.port); });
    peer = listener.accept();
    ASSERT_TRUE(delegate->waitFor([&] { return delegate->connects == 1; }));
    ASSERT_TRUE(sock->isConnect());
  }
};

TEST_F(VideoFixture, UnconnectedSendIsDroppedWithoutCounting) {
  sock->sendData(kx::Bytes(100, 1), 100);
  EXPECT_EQ(sock->cacheByteNumber(), 0u);
  EXPECT_EQ(sock->cacheByteLength(), 0u);
}

// Packet i is 1000+i bytes, all equal to i modulo 256, so a reordered, split or merged packet
// shows up as a wrong byte. The total is 300·1000 + (0+…+299) = 344850 bytes.
TEST_F(VideoFixture, PacketsArriveWholeAndInOrderFromManyThreadsAndCountersDrain) {
  connect();
  // One sender thread at a time, as the encoder queue does, but not the loop.
  constexpr int kPackets = 300;
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      kx::Bytes p(1000 + i, static_cast<uint8_t>(i));
      sock->sendData(std::move(p), 1000 + i);
    }
  });
  // Meanwhile the main queue reads the counters, as flow control does.
  std::thread reader([&] {
    // Reads the packet counter on the loop while the sender thread is still queuing.
    for (int i = 0; i < 200; ++i) loop().sync([&] { (void)sock->cacheByteNumber(); });
  });
  sender.join();
  reader.join();
  size_t total = 0;
  for (int i = 0; i < kPackets; ++i) total += 1000 + i;
  std::vector<uint8_t> got;
  got.reserve(total);
  uint8_t buf[65536];
  // A stream keeps no packet boundaries, so reading continues until the byte total has arrived.
  while (got.size() < total) {
    ssize_t n = ::read(peer, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  size_t off = 0;
  for (int i = 0; i < kPackets; ++i) {
    for (int j = 0; j < 1000 + i; ++j) ASSERT_EQ(got[off + j], static_cast<uint8_t>(i)) << "packet " << i;
    off += 1000 + i;
  }
  EXPECT_TRUE(eventually([&] { return sock->cacheByteNumber() == 0 && sock->cacheByteLength() == 0; }));
}

TEST_F(VideoFixture, BacklogCountsPacketsAndBytesAndReconnectResetsThem) {
  connect();
  // The peer does not read: a packet larger than the kernel's buffers stays
  // in our write queue with everything behind it.
  const size_t big = 8 << 20;
  // An 8 MiB packet plus 100, 200 and 300 bytes should count as 4 packets and 8388608 + 600 =
  // 8389208 bytes.
  sock->sendData(kx::Bytes(big, 7), static_cast<long>(big));
  sock->sendData(kx::Bytes(100, 1), 100);
  sock->sendData(kx::Bytes(200, 2), 200);
  sock->sendData(kx::Bytes(300, 3), 300);
  // Runs pending loop work so that all four sends are reflected before the counters are read.
  loop().drain();
  EXPECT_EQ(sock->cacheByteNumber(), 4u);
  EXPECT_EQ(sock->cacheByteLength(), big + 600);

  // The peer reads again: every write completes and both counters drain.
  size_t read = 0;
  std::vector<uint8_t> buf(1 << 20);
  // Reading the whole backlog unblocks the queued writes.
  while (read < big + 600) {
    ssize_t n = ::read(peer, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    read += static_cast<size_t>(n);
  }
  EXPECT_TRUE(eventually([&] { return sock->cacheByteNumber() == 0; }));
  EXPECT_EQ(sock->cacheByteLength(), 0u);

  // A stalled backlog, then a reconnect: both counters start over from 0.
  sock->sendData(kx::Bytes(big, 9), static_cast<long>(big));
  sock->sendData(kx::Bytes(big, 9), static_cast<long>(big));
  loop().drain();
  EXPECT_EQ(sock->cacheByteNumber(), 2u);
  int old = peer;
  // Reconnects while two 8 MiB packets are stuck. Both counters must already read 0 when the call
  // returns, before the new peer is even accepted.
  loop().sync([&] { sock->connectToServerWithIp("127.0.0.1", listener.port); });
  EXPECT_EQ(sock->cacheByteNumber(), 0u);
  EXPECT_EQ(sock->cacheByteLength(), 0u);
  peer = listener.accept();
  ::close(old);
  // The old peer is closed only after the new one is accepted, and the test waits for the second
  // connect.
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->connects == 2; }));
  // The old connection ended exactly once.
  EXPECT_TRUE(delegate->waitFor([&] { return delegate->disconnects == 1; }));
  EXPECT_TRUE(sock->isConnect());
  EXPECT_EQ(sock->cacheByteNumber(), 0u);
}

TEST_F(VideoFixture, PeerCloseReportsOneDisconnectAndKeepsCounters) {
  connect();
  ::close(peer);
  peer = -1;
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->disconnects == 1; }));
  EXPECT_FALSE(sock->isConnect());
  // A send after the disconnect is dropped and not counted.
  sock->sendData(kx::Bytes(10, 0), 10);
  EXPECT_EQ(sock->cacheByteNumber(), 0u);
  // Gives a late second disconnect or a stray error time to show up before the final check.
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(delegate->m);
  EXPECT_EQ(delegate->disconnects, 1);
  EXPECT_TRUE(delegate->errors.empty());
}

TEST_F(VideoFixture, RefusedPortsReportInitiateConnectFailed) {
  // A port the socket layer cannot take is refused at once (-2301); a closed
  // port fails later and ends as a disconnect, never as an error.
  loop().sync([&] { sock->connectToServerWithIp("127.0.0.1", 70000); });
  {
    std::lock_guard l(delegate->m);
    ASSERT_EQ(delegate->errors, std::vector<int64_t>{-2301});
  }
  // An empty host also reports an error; only the count of errors is checked.
  loop().sync([&] { sock->connectToServerWithIp("", 5000); });
  {
    std::lock_guard l(delegate->m);
    EXPECT_EQ(delegate->errors.size(), 2u);
  }
  uint16_t closedPort;
  int fd = boundSocket(SOCK_STREAM, closedPort);
  ::close(fd);
  // Nothing listens on closedPort, so the attempt ends in one disconnect with no connect and no
  // new error.
  loop().sync([&] { sock->connectToServerWithIp("127.0.0.1", closedPort); });
  EXPECT_TRUE(delegate->waitFor([&] { return delegate->disconnects == 1; }));
  std::lock_guard l(delegate->m);
  EXPECT_EQ(delegate->errors.size(), 2u);
  EXPECT_EQ(delegate->connects, 0);
}

TEST_F(VideoFixture, WriteTimeoutEndsTheStream) {
  // With virtual time the write timeout can be reached by advancing the clock instead of waiting.
  loop().setVirtualTime(true);
  connect();
  int small = 4096;
  ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sock->sendData(kx::Bytes(16 << 20, 1), 16 << 20);
  loop().drain();
  // Advances just past the socket's write timeout so the stalled write expires.
  loop().advance(ZWCorvexVideoSocket::kWriteTimeoutSeconds + 0.1);
  EXPECT_TRUE(delegate->waitFor([&] { return delegate->disconnects == 1; }));
  EXPECT_FALSE(sock->isConnect());
  loop().setVirtualTime(false);
}

struct UdpPeer {
  int fd;
  uint16_t port;
  UdpPeer() { fd = boundSocket(SOCK_DGRAM, port); }
  ~UdpPeer() { ::close(fd); }
  // Collects up to count datagrams, waiting at most 3 s for each, and stops early on a timeout or
  // error so a short result shows up as a size mismatch.
  std::vector<kx::Bytes> receive(size_t count) {
    std::vector<kx::Bytes> out;
    while (out.size() < count) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      uint8_t buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }
};

TEST(ZWCorvexAudioSocket, DatagramsBeforeAndAfterConnectArriveWhole) {
  UdpPeer peer;
  std::shared_ptr<ZWCorvexAudioSocket> sock;
  loop().sync([&] { sock = ZWCorvexAudioSocket::create(); });
  // Nothing known yet: dropped.
  sock->sendData(kx::Bytes{1}, 1);
  loop().sync([&] {
    sock->connectToServerWithIp("127.0.0.1", peer.port);
    // Offered before the connect completed: addressed to the stored peer.
    sock->sendData(kx::Bytes{2, 2}, 2);
  });
  EXPECT_TRUE(eventually([&] { return sock->isConnect(); }));
  std::thread t([&] {
    // Seven datagrams of lengths 3 to 9, each filled with its own length, sent from a thread that
    // is not the loop.
    for (uint8_t i = 3; i < 10; ++i) sock->sendData(kx::Bytes(i, i), i);
  });
  t.join();
  auto got = peer.receive(8);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], (kx::Bytes{2, 2}));
  // got[1] through got[7] hold the datagrams 3 to 9 in order.
  for (uint8_t i = 3; i < 10; ++i) EXPECT_EQ(got[i - 2], kx::Bytes(i, i));
  loop().sync([&] {
    EXPECT_EQ(sock->ipAddress(), "127.0.0.1");
    EXPECT_EQ(sock->port(), peer.port);
    sock->disconnectSocket();
  });
  EXPECT_FALSE(sock->isConnect());
  // Still addressed after a close, and connected again after that.
  sock->sendData(kx::Bytes{42}, 1);
  auto again = peer.receive(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], kx::Bytes{42});
  EXPECT_TRUE(eventually([&] { return sock->isConnect(); }));
  loop().sync([&] { sock.reset(); });
}

TEST(ZWCorvexAudioSocket, BadAddressSendsNothingAndDoesNotConnect) {
  std::shared_ptr<ZWCorvexAudioSocket> sock;
  loop().sync([&] {
    sock = ZWCorvexAudioSocket::create();
    sock->connectToServerWithIp("not an address", 5000);
    sock->sendData(kx::Bytes{1}, 1);
  });
  loop().drain();
  EXPECT_FALSE(sock->isConnect());
  // With an unparsable address, sentCount stays 0 even after the loop has drained.
  EXPECT_EQ(sock->sentCount(), 0u);
  loop().sync([&] { sock.reset(); });
}

}  // namespace
