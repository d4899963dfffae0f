/*
 * Tests AsyncSocket against real loopback sockets that the test thread drives with plain POSIX
 * calls. Every call on a socket is wrapped in loop().sync so it runs on the loop's thread, where
 * the callbacks also arrive. Recorder collects those callbacks under a mutex and wakes the test
 * thread through a condition variable. Listener supplies a peer whose accepted descriptor the test
 * reads and writes directly. The time-out tests switch the loop to virtual time and advance it by
 * hand, and TearDown undoes that so the next test starts on real time.
 */
#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kx {
namespace {

// A listening socket on an ephemeral loopback port, driven from the test thread.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // The zeroed address leaves sin_port at 0, so bind takes an ephemeral port, which getsockname
  // then reads back into port.
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // Blocks until a client connects and returns its descriptor, which the caller must close.
  int accept() { return ::accept(fd, nullptr, nullptr); }
};

// Stops at want bytes or more, or as soon as read returns 0 or an error. An empty result therefore
// means the peer saw the close, but the call blocks while the connection stays open and silent.
std::string readSome(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Records every callback; optional hooks let a test act inside a callback.
struct Recorder : AsyncSocketDelegate {
  // Guards events, received, lastError and accepted, because callbacks write them on the loop
  // thread while the test thread reads them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::string received;
  std::optional<Error> lastError;
  std::function<void(AsyncSocket&)> onConnect, onRead, onDisconnect;

  void push(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
    // Wakes every waiter after each event, so waitFor and waitReceived check their condition
    // again.
    cv.notify_all();
  }
  void socketDidConnectToHost(AsyncSocket& s, const std::string& host, uint16_t) override {
    push("connect " + host);
    if (onConnect) onConnect(s);
  }
  void socketDidDisconnect(AsyncSocket& s, const std::optional<Error>& e) override {
    {
      std::lock_guard l(m);
      lastError = e;
    }
    // The error code is part of the event text, for example "disconnect 7" for
    // AsyncSocketClosedError, so tests can match it by prefix.
    push(e ? "disconnect " + std::to_string(e->code) : std::string("disconnect none"));
    if (onDisconnect) onDisconnect(s);
  }
  void socketDidReadData(AsyncSocket& s, const Bytes& d, long tag) override {
    {
      std::lock_guard l(m);
      received.append(d.begin(), d.end());
    }
    push("read " + std::to_string(tag));
    if (onRead) onRead(s);
  }
  void socketDidWriteData(AsyncSocket&, long tag) override { push("write " + std::to_string(tag)); }
  // Holds the strong references to accepted sockets; a socket dropped from here is released and
  // closes its connection.
  std::vector<std::shared_ptr<AsyncSocket>> accepted;
  void socketDidAcceptNewSocket(AsyncSocket&, std::shared_ptr<AsyncSocket> s) override {
    {
      std::lock_guard l(m);
      accepted.push_back(s);
    }
    push("accept " + s->connectedHost());
  }

  bool waitFor(const std::string& prefix, int ms = 5000) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto& e : events)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  bool waitReceived(size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return received.size() >= n; });
  }
  size_t count(const std::string& prefix) {
    std::lock_guard l(m);
    size_t c = 0;
    for (auto& e : events) c += e.rfind(prefix, 0) == 0;
    return c;
  }
};

RunLoop& loop() { return RunLoop::main(); }

class AsyncSocketTest : public ::testing::Test {
 protected:
  // The socket is released on the loop's thread, and real time is restored before drain so that
  // queued work runs and a frozen virtual clock does not carry over into the next test.
  void TearDown() override {
    loop().sync([&] { sock.reset(); });
    loop().setVirtualTime(false);
    loop().drain();
  }
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<AsyncSocket> sock;

  void make() {
    loop().sync([&] { sock = AsyncSocket::create(rec); });
  }
  // Returns none when the attempt started; the outcome arrives later as a callback.
  std::optional<Error> connect(const std::string& host, uint16_t port, double timeout = 10) {
    std::optional<Error> r;
    loop().sync([&] { r = sock->connectToHost(host, port, timeout); });
    return r;
  }
};

TEST_F(AsyncSocketTest, ConnectsReadsAndWritesWithTagsInOrder) {
  Listener l;
  make();
  ASSERT_FALSE(connect("127.0.0.1", l.port));
  int peer = l.accept();
  ASSERT_TRUE(rec->waitFor("connect 127.0.0.1"));
  loop().sync([&] {
    EXPECT_TRUE(sock->isConnected());
    // Both writes and the read are queued in one turn of the loop; the peer must see "abc", which
    // shows the writes go out in queue order.
    sock->writeData(Bytes{'a', 'b'}, 15, 7);
    sock->writeData(Bytes{'c'}, 15, 8);
    // A time-out of -1 means no time-out.
    sock->readData(-1, 3);
  });
  EXPECT_EQ(readSome(peer, 3), "abc");
  ASSERT_TRUE(rec->waitFor("write 8"));
  // The peer writes only after "write 8" is seen, so "read 3" has to come last in the expected
  // list.
  ASSERT_EQ(::write(peer, "hello", 5), 5);
  ASSERT_TRUE(rec->waitReceived(5));
  EXPECT_EQ(rec->received, "hello");
  std::vector<std::string> expect = {"connect 127.0.0.1", "write 7", "write 8", "read 3"};
  std::lock_guard g(rec->m);
  EXPECT_EQ(rec->events, expect);
  ::close(peer);
}

TEST_F(AsyncSocketTest, ResolvesHostNames) {
  Listener l;
  make();
  ASSERT_FALSE(connect("localhost", l.port));
  int peer = l.accept();
  EXPECT_TRUE(rec->waitFor("connect localhost"));
  ::close(peer);
}

TEST_F(AsyncSocketTest, RefusesToStartWithoutHostOrWhileConnecting) {
  make();
  // An empty host is refused at once with BadParam, and no connection is attempted.
  auto e = connect("", 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, AsyncSocketBadParamError);
  Listener l;
  ASSERT_FALSE(connect("127.0.0.1", l.port));
  // A second attempt while the first is still connecting is refused with BadConfig.
  auto again = connect("127.0.0.1", l.port);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, AsyncSocketBadConfigError);
  auto orphan = AsyncSocket::create(std::weak_ptr<AsyncSocketDelegate>());
  // A socket whose delegate is an empty weak_ptr is expected to refuse the connect and return an
  // error.
  loop().sync([&] { EXPECT_TRUE(orphan->connectToHost("127.0.0.1", l.port, 1)); });
}

TEST_F(AsyncSocketTest, RefusedConnectionArrivesAsDisconnectWithError) {
  uint16_t port;
  {
    // The listener closes when this scope ends, so nothing listens on the port and the connect is
    // refused.
    Listener l;
    port = l.port;
  }
  make();
  ASSERT_FALSE(connect("127.0.0.1", port));
  ASSERT_TRUE(rec->waitFor("disconnect"));
  std::lock_guard g(rec->m);
  ASSERT_TRUE(rec->lastError);
  EXPECT_EQ(rec->lastError->domain, kPOSIXErrorDomain);
  EXPECT_EQ(rec->lastError->code, ECONNREFUSED);
}

TEST_F(AsyncSocketTest, PeerCloseArrivesAsClosedError) {
  Listener l;
  make();
  ASSERT_FALSE(connect("127.0.0.1", l.port));
  int peer = l.accept();
  ASSERT_TRUE(rec->waitFor("connect"));
  // A pending read is what lets the socket notice the peer's close.
  loop().sync([&] { sock->readData(-1, 0); });
  ::close(peer);
  ASSERT_TRUE(rec->waitFor("disconnect " + std::to_string(AsyncSocketClosedError)));
  loop().sync([&] { EXPECT_TRUE(sock->isDisconnected()); });
}

TEST_F(AsyncSocketTest, DisconnectIsReportedLaterWithoutError) {
  Listener l;
  make();
  ASSERT_FALSE(connect("127.0.0.1", l.port));
  int peer = l.accept();
  ASSERT_TRUE(rec->waitFor("connect"));
  loop().sync([&] {
    sock->readData(-1, 0);
    sock->disconnect();
    EXPECT_FALSE(sock->isConnected());
    // The disconnect callback is deferred to a later turn of the loop, so none has arrived while
    // this sync block is still running.
    EXPECT_EQ(rec->count("disconnect"), 0u);  // not re-entrant
  });
  ASSERT_TRUE(rec->waitFor("disconnect none"));
  loop().sync([&] { sock->disconnect(); });  // already closed: nothing more
  // drain runs anything still queued, so a count of 1 proves the second disconnect reported
  // nothing.
  loop().drain();
  EXPECT_EQ(rec->count("disconnect"), 1u);
  EXPECT_EQ(readSome(peer, 1), "");  // the peer sees the close
  ::close(peer);
}

TEST_F(AsyncSocketTest, ConnectTimeOutOnVirtualClockArrivesAsDisconnect) {
  // A backlog of 0 with one queued connection makes the kernel drop further
  // SYNs, so the next attempt hangs until our time-out fires.
  Listener l(0);
  // Non-blocking connects fill the zero backlog. The sleep gives their handshakes time to settle
  // before the socket under test connects.
  int fillers[3];
  for (int& f : fillers) {
    f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  usleep(100 * 1000);
  // Virtual time is switched on before the socket is made, so its connect timer runs on the
  // virtual clock.
  loop().setVirtualTime(true);
  make();
  ASSERT_FALSE(connect("127.0.0.1", l.port, 10));
  // Gives a quick connect time to be reported. If one was, the kernel did not hold the attempt and
  // the test is skipped.
  usleep(50 * 1000);
  if (rec->count("connect") > 0) {
    for (int f : fillers) ::close(f);
    GTEST_SKIP() << "kernel accepted the connection; cannot hold a connect open here";
  }
  // 9.9 s is under the 10 s time-out, so nothing may fire; the next 0.2 s brings the clock to 10.1
  // s, past it.
  loop().advance(9.9);
  loop().drain();
  EXPECT_EQ(rec->count("disconnect"), 0u);
  loop().advance(0.2);
  ASSERT_TRUE(rec->waitFor("disconnect " + std::to_string(AsyncSocketConnectTimeoutError)));
  for (int f : fillers) ::close(f);
}

TEST_F(AsyncSocketTest, WriteTimeOutOnVirtualClockArrivesAsDisconnect) {
  Listener l;
  make();
  ASSERT_FALSE(connect("127.0.0.1", l.port));
  int peer = l.accept();  // never reads
  ASSERT_TRUE(rec->waitFor("connect"));
  loop().setVirtualTime(true);
  // Larger than the kernel's buffers on both ends, so the write cannot finish.
  loop().sync([&] { sock->writeData(Bytes(64 << 20, 'x'), 15, 9); });
  usleep(50 * 1000);
  loop().advance(14.9);
  loop().drain();
  EXPECT_EQ(rec->count("disconnect"), 0u);
  loop().advance(0.2);
  ASSERT_TRUE(rec->waitFor("disconnect " + std::to_string(AsyncSocketWriteTimeoutError)));
  // The timed-out write is never reported as written; it ends only in the disconnect.
  EXPECT_EQ(rec->count("write"), 0u);
  ::close(peer);
}

TEST_F(AsyncSocketTest, DelegateMayReleaseTheSocketInsideCallbacks) {
  Listener l;
  make();
  // Runs on the loop's thread inside the read callback and drops the only strong reference to the
  // socket.
  rec->onRead = [&](AsyncSocket&) { sock.reset(); };
  ASSERT_FALSE(connect("127.0.0.1", l.port));
  int peer = l.accept();
  ASSERT_TRUE(rec->waitFor("connect"));
  loop().sync([&] {
    sock->readData(-1, 1);
    sock->readData(-1, 2);
  });
  ASSERT_EQ(::write(peer, "x", 1), 1);
  ASSERT_TRUE(rec->waitFor("read 1"));
  loop().drain();
  EXPECT_EQ(readSome(peer, 1), "");  // released socket closed its connection
  // Read 2 stays queued but is never served, and the released socket reports no disconnect; the
  // peer reading EOF shows its connection was closed.
  EXPECT_EQ(rec->count("disconnect"), 0u);
  ::close(peer);
}

TEST_F(AsyncSocketTest, DelegateMayDisconnectAndReconnectInsideCallbacks) {
  Listener l;
  make();
  int connects = 0;
  rec->onConnect = [&](AsyncSocket& s) {
    if (++connects == 1) {
      s.disconnect();
      // Reconnecting from inside the connect callback must start cleanly right after disconnect.
      EXPECT_FALSE(s.connectToHost("127.0.0.1", l.port, 10));
    }
  };
  ASSERT_FALSE(connect("127.0.0.1", l.port));
  int a = l.accept(), b = l.accept();
  ASSERT_TRUE(rec->waitFor("disconnect none"));
  // Polls for up to 1 s (200 × 5 ms) for the second connect callback.
  for (int i = 0; i < 200 && rec->count("connect") < 2; ++i) usleep(5000);
  EXPECT_EQ(rec->count("connect"), 2u);
  loop().sync([&] { EXPECT_TRUE(sock->isConnected()); });
  ::close(a);
  ::close(b);
}

TEST_F(AsyncSocketTest, ListensAndHandsOverConnectedSockets) {
  make();
  uint16_t port = 0;
  loop().sync([&] {
    // Port 0 lets the system choose; localPort then reports the chosen port.
    EXPECT_FALSE(sock->acceptOnPort(0));
    EXPECT_TRUE(sock->isListening());
    port = sock->localPort();
    EXPECT_TRUE(sock->acceptOnPort(0));  // already listening
  });
  ASSERT_NE(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(rec->waitFor("accept 127.0.0.1"));
  std::shared_ptr<AsyncSocket> child;
  {
    std::lock_guard g(rec->m);
    child = rec->accepted.at(0);
  }
  loop().sync([&] {
    EXPECT_TRUE(child->isConnected());
    // An accepted connection shares the listener's local port.
    EXPECT_EQ(child->localPort(), port);
    child->readData(-1, 4);
    child->writeData(Bytes{'o', 'k'}, 5, 5);
  });
  ASSERT_EQ(::write(fd, "ping", 4), 4);
  ASSERT_TRUE(rec->waitFor("read 4"));
  EXPECT_EQ(readSome(fd, 2), "ok");
  // A closed listener accepts no more; the accepted connection lives on.
  loop().sync([&] { sock->disconnect(); });
  ASSERT_TRUE(rec->waitFor("disconnect none"));
  int late = ::socket(AF_INET, SOCK_STREAM, 0);
  // After the listener is disconnected, nothing accepts on that port, so this connect fails.
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  loop().sync([&] { EXPECT_TRUE(child->isConnected()); child.reset(); });
  {
    std::lock_guard g(rec->m);
    // Clears the recorder's reference too, so the child is fully released and closes its
    // connection.
    rec->accepted.clear();
  }
  EXPECT_EQ(readSome(fd, 1), "");  // the released child closed its connection
  ::close(late);
  ::close(fd);
}

TEST_F(AsyncSocketTest, ConnectedPairCarriesBytesBothWaysAndReportsTheOtherEndsClose) {
  auto other = std::make_shared<Recorder>();
  std::shared_ptr<AsyncSocket> peer;
  loop().sync([&] {
    auto pair = AsyncSocket::createConnectedPair(rec, other);
    ASSERT_TRUE(pair);
    sock = pair->first, peer = pair->second;
    EXPECT_TRUE(sock->isConnected());
    EXPECT_TRUE(peer->isConnected());
    sock->readData(-1, 1);
    peer->readData(-1, 2);
    sock->writeData(Bytes{'u', 'p'}, 5, 3);
    peer->writeData(Bytes{'d', 'o', 'w', 'n'}, 5, 4);
  });
  ASSERT_TRUE(other->waitReceived(2));
  ASSERT_TRUE(rec->waitReceived(4));
  EXPECT_EQ(other->received, "up");
  EXPECT_EQ(rec->received, "down");
  ASSERT_TRUE(rec->waitFor("write 3"));
  ASSERT_TRUE(other->waitFor("write 4"));
  // One end closes: it hears its own disconnect without an error, the other
  // end reads the close as any closed connection.
  loop().sync([&] {
    // The first read was already used up by "down", so a new read is queued for the other end to
    // observe the close.
    peer->readData(-1, 2);
    sock->disconnect();
  });
  ASSERT_TRUE(rec->waitFor("disconnect none"));
  ASSERT_TRUE(other->waitFor("disconnect " + std::to_string(AsyncSocketClosedError)));
  loop().sync([&] {
    EXPECT_FALSE(peer->isConnected());
    peer.reset();
  });
}

}  // namespace
}  // namespace kx
