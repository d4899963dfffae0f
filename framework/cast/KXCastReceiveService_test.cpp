// The receiver event server over real loopback connections: ports, the event
// table, per-chunk delivery, the time-delay figure, and who may send.
#include "cast/KXCastReceiveService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/run_loop.h"
#include "base/settings.h"
#include "cast/KXCastServiceFacade.h"
#include "log/ZWNLog.h"
#include "testing/test_env.h"

namespace kx {
namespace {

using Kind = KXCastReceiveService::Event::Kind;

class FakeFacade : public KXCastServiceFacade {
 public:
  std::set<std::string> receivers;
  Value valueForKey(const std::string&) const override { return Value(); }
  std::shared_ptr<KXServiceModel> serviceModel() const override { return nullptr; }
  bool isCurrentOrLastReceiverAddress(const std::string& address) const override {
    return receivers.count(address) > 0;
  }
};

class Events : public KXCastReceiveServiceDelegate {
 public:
  void castReceiveServiceReceivedOccupy() override { push("occupy"); }
  void castReceiveServiceReceivedUserStop() override { push("userstop"); }
  void respondReceivNetwork(int64_t delay) override { push("delay " + std::to_string(delay)); }

  void push(std::string e) {
    EXPECT_TRUE(RunLoop::main().isCurrent());
    std::lock_guard l(m_);
    list_.push_back(std::move(e));
    cv_.notify_all();
  }
  bool waitFor(size_t n, double seconds = 5) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return list_.size() >= n; });
  }
  std::vector<std::string> list() {
    std::lock_guard l(m_);
    return list_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// A plain client socket from a chosen loopback source address.
class Client {
 public:
  Client(uint16_t port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // What the server sent before closing or before the wait ran out: -1 when
  // still open and silent, else the number of bytes read (up to the close, or
  // up to the end of the wait when the server wrote and stayed open), so any
  // byte written back shows whether or not the connection was closed.
  long readUntilClosed(int ms) {
    long total = 0;
    char buf[256];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return total > 0 ? total : -1;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return total;
      total += n;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ReceiveServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZWNLog::enableZWNLog(true);
    facade = std::make_shared<FakeFacade>();
    facade->receivers = {"127.0.0.1"};
    KXCastServiceFacade::setShared(facade);
    service = KXCastReceiveService::create();
    service->setDelegate(events);
    ASSERT_NE(service->onPort(), 0);
  }
  void TearDown() override {
    RunLoop::main().sync([&] { service.reset(); });
    KXCastServiceFacade::setShared(nullptr);
  }
  size_t clients() {
    size_t n = 0;
    RunLoop::main().sync([&] { n = service->clientCount(); });
    return n;
  }

  testing::ScopedSettingsRoot settingsRoot;
  std::shared_ptr<FakeFacade> facade;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<KXCastReceiveService> service;
};

TEST(ReceiveServiceEvents, TableOfPackets) {
  struct Case {
    std::string text;
    Kind kind;
  };
  const Case cases[] = {
      {"POST /corvex-event HTTP/1.1\r\n\r\n{\"state\":\"preempt_stopped\"}", Kind::Occupy},
      {"POST /corvex-event HTTP/1.1\r\n\r\n{\"state\":\"force_stopped\"}", Kind::UserStop},
      // preempt wins when both are there
      {"POST /corvex-event HTTP/1.1\r\n\r\nforce_stopped preempt_stopped", Kind::Occupy},
      // a corvex-event without a keyword is nothing, even with " /userstop" inside
      {"POST /corvex-event HTTP/1.1\r\nX: GET /userstop\r\n\r\n", Kind::None},
      {"GET /userstop HTTP/1.1\r\n\r\n", Kind::UserStop},
      // the paths need their leading space
      {"GET/userstop HTTP/1.1\r\n\r\n", Kind::None},
      {"POST/corvex-event preempt_stopped", Kind::None},
      {"GET /timedelay HTTP/1.1\r\ntime: 250\r\n", Kind::TimeDelay},
      // a user stop outranks a time delay in the same chunk
      {"GET /timedelay /userstop", Kind::UserStop},
      {"GET /Userstop HTTP/1.1", Kind::None},
      {"", Kind::None},
      // not UTF-8: nothing matches
      {std::string("GET /userstop \xff\xfe", 16), Kind::None},
      {std::string("GET /userstop \xc0\xaf", 16), Kind::None},  // overlong
      {std::string("GET /userstop \xed\xa0\x80", 17), Kind::None},  // surrogate
      {"GET /userstop \xe4\xb8\xad\xe6\x96\x87", Kind::UserStop},
  };
  for (const auto& c : cases) {
    Bytes b(c.text.begin(), c.text.end());
    EXPECT_EQ(KXCastReceiveService::eventForPacket(b).kind, c.kind) << c.text;
  }
}

TEST(ReceiveServiceEvents, TimeDelayFigure) {
  struct Case {
    std::string text;
    std::optional<int64_t> figure;
  };
  const Case cases[] = {
      {"GET /timedelay HTTP/1.1\r\ntime: 250\r\n\r\n", 250},
      {"time:=1234567", 1234},
      {"time: -42xx", -42},
      {"time:  +7 9", 7},
      {"time:xabcd", 0},
      {"time: 25", std::nullopt},   // fewer than five characters after "time:"
      {"time: 250", std::nullopt},  // exactly four
      {"time: 2500", 2500},
      {"no mark here", std::nullopt},
      {"time:\xe4\xb8\xad" "12345", 1234},  // the skipped character may be any character
      {"time: \xe4\xb8\xad" "123", 0},
  };
  for (const auto& c : cases) {
    Bytes b(c.text.begin(), c.text.end());
    EXPECT_EQ(KXCastReceiveService::timeDelayForPacket(b), c.figure) << c.text;
  }
}

TEST_F(ReceiveServiceTest, TwoServersListenOnTwoPorts) {
  auto second = KXCastReceiveService::create();
  EXPECT_NE(second->onPort(), 0);
  EXPECT_NE(second->onPort(), service->onPort());
  RunLoop::main().sync([&] { second.reset(); });
}

TEST_F(ReceiveServiceTest, EventsArriveChunkByChunkAndNothingIsWrittenBack) {
  Client client(service->onPort());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST /corvex-event HTTP/1.1\r\nContent-Length: 26\r\n\r\n{\"state\":\"preempt_stopped\"}"));
  ASSERT_TRUE(events->waitFor(1));
  ASSERT_TRUE(client.send("GET /userstop HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(events->waitFor(2));
  ASSERT_TRUE(client.send("GET /timedelay HTTP/1.1\r\ntime: 250\r\n\r\n"));
  ASSERT_TRUE(events->waitFor(3));
  ASSERT_TRUE(client.send("GET /timedelay HTTP/1.1\r\ntime:ab"));  // no figure: nothing reported
  ASSERT_TRUE(client.send("POST /corvex-event HTTP/1.1\r\n\r\n{\"state\":\"force_stopped\"}"));
  ASSERT_TRUE(events->waitFor(4));
  EXPECT_EQ(events->list(), (std::vector<std::string>{"occupy", "userstop", "delay 250", "userstop"}));
  EXPECT_EQ(client.readUntilClosed(200), -1);  // still open, and not a byte came back
  EXPECT_EQ(clients(), 1u);
}

TEST_F(ReceiveServiceTest, AnEventSplitAcrossTwoDeliveriesIsNotHeard) {
  testing::LogCapture log;
  Client client(service->onPort());
  ASSERT_TRUE(client.connected());
  // The first half must have been read on its own before the second is sent;
  // the server logs each chunk it reads, which is the only sign of it.
  ASSERT_TRUE(client.send("GET /user"));
  for (int i = 0; i < 500 && !log.contains("GET /user"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log.contains("GET /user"));
  ASSERT_TRUE(client.send("stop HTTP/1.1\r\n\r\n"));
  // A whole event after the halves shows that they have been read too.
  ASSERT_TRUE(client.send("GET /timedelay HTTP/1.1\r\ntime: 0042\r\n\r\n"));
  ASSERT_TRUE(events->waitFor(1));
  EXPECT_EQ(events->list(), std::vector<std::string>{"delay 42"});
  EXPECT_EQ(client.readUntilClosed(200), -1);
  EXPECT_EQ(clients(), 1u);
}

TEST_F(ReceiveServiceTest, OtherPeersAreClosedUnread) {
  Client stranger(service->onPort(), "127.0.0.2");
  ASSERT_TRUE(stranger.connected());
  stranger.send("GET /userstop HTTP/1.1\r\n\r\n");
  EXPECT_EQ(stranger.readUntilClosed(5000), 0);  // closed, nothing written
  // The receiver itself is still heard afterwards.
  Client receiver(service->onPort());
  receiver.send("GET /userstop HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(events->waitFor(1));
  EXPECT_EQ(events->list(), std::vector<std::string>{"userstop"});
  EXPECT_EQ(clients(), 1u);
}

TEST_F(ReceiveServiceTest, BeforeAnyCastNobodyIsHeard) {
  RunLoop::main().sync([&] { facade->receivers.clear(); });
  Client client(service->onPort());
  client.send("GET /userstop HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readUntilClosed(5000), 0);
  EXPECT_TRUE(events->list().empty());
}

TEST_F(ReceiveServiceTest, AClientOfAnEarlierReceiverIsDroppedWhenTheCastMoves) {
  Client client(service->onPort());
  client.send("GET /userstop HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(events->waitFor(1));
  RunLoop::main().sync([&] { facade->receivers = {"127.0.0.9"}; });
  client.send("GET /userstop HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readUntilClosed(5000), 0);
  EXPECT_EQ(events->list().size(), 1u);
  EXPECT_EQ(clients(), 0u);
}

TEST_F(ReceiveServiceTest, AcceptedClientsAreCapped) {
  Settings::suite(kProtocolSettingsDomain).set("castReceive.maxClients", Value(2));
  Client first(service->onPort()), second(service->onPort());
  first.send("GET /userstop HTTP/1.1\r\n\r\n");
  second.send("GET /userstop HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(events->waitFor(2));
  Client third(service->onPort());
  third.send("GET /userstop HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(events->waitFor(3));
  EXPECT_EQ(first.readUntilClosed(5000), 0);  // the oldest made room
  EXPECT_EQ(clients(), 2u);
}

TEST_F(ReceiveServiceTest, ADisconnectedClientIsForgotten) {
  {
    Client client(service->onPort());
    client.send("GET /userstop HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(events->waitFor(1));
    EXPECT_EQ(clients(), 1u);
  }
  for (int i = 0; i < 200 && clients() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clients(), 0u);
}

}  // namespace
}  // namespace kx
