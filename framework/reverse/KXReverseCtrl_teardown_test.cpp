// Reverse control must end with the cast it belongs to, whatever state its
// connection is in. The receiver's reverse-control port has a full accept
// queue, so the client's connect waits in SYN retries; the cast stops; the
// receiver frees the queue and streams a tap. Nothing may reach the
// injector, and no connection may come up. Also: a connection completing
// for a withdrawn attempt is closed unread, blocks read before our own
// disconnect are dropped, and a connect that never completes ends after the
// time-out with -2301 (virtual time).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/run_loop.h"
#include "base/settings.h"
#include "cast/KXTaruMirrorTool.h"
#include "platform/async_socket.h"
#include "platform/screen.h"
#include "reverse/KXReverseCtrlSocket.h"
#include "reverse/reverse_test_support.h"
#include "testing/fake_event_injector.h"
#include "testing/fake_screen.h"
#include "testing/fake_taru_mirror_ports.h"
#include "testing/test_env.h"

namespace {

using kx::Bytes;
using kx::Dictionary;
using kx::RunLoop;
using kx::Value;
using kx::testing::RecordingEventInjector;
using Lines = std::vector<std::string>;
using namespace reverse_test;
using namespace std::chrono_literals;

RunLoop& loop() { return RunLoop::main(); }

const std::string kConnectFailed = "error -2301 ZWCorvexReverseCtrlErrorDomain connect corvex initiate connect failed!";

struct Delegate : KXReverseCtrlSocketDelegate {
  Waiter& w;
  explicit Delegate(Waiter& waiter) : w(waiter) {}
  void reverseCtrlSocketOnError(KXReverseCtrlSocket&, const kx::Error& e) override {
    w.push("error " + std::to_string(e.code) + " " + e.domain + " " + e.message());
  }
  void reverseCtrlSocketConnectSucceedToHost(KXReverseCtrlSocket&, const std::string&, uint16_t) override {
    w.push("connected");
  }
  void reverseCtrlSocketDisconnect(KXReverseCtrlSocket&) override { w.push("disconnected"); }
};

class ReverseCtrlTeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::setEventInjectorForTesting(injector);
    auto screens = std::make_shared<kx::testing::FakeScreenSystem>();
    kx::platform::Screen s;
    s.width = 1000;
    s.height = 500;
    screens->screenList = {s};
    kx::platform::setScreenSystemForTesting(screens);
    sock = std::make_shared<KXReverseCtrlSocket>();
    sock->delegate = delegate;
  }
  void TearDown() override {
    sock->disconnectSocket();
    loop().sync([&] { sock.reset(); });
    loop().drain();
    loop().setVirtualTime(false);
    kx::platform::setScreenSystemForTesting(nullptr);
    kx::platform::setEventInjectorForTesting(nullptr);
  }

  // Whatever connection still comes to the listener (while some socket of
  // ours keeps trying, up to a few SYN retries) gets a tap and must find the
  // socket closed unread; returns how many came.
  int tapWhateverStillConnects(FullListener& rx) {
    int came = 0;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (synSentTo(rx.port()) && std::chrono::steady_clock::now() < deadline) {
      int peer = rx.acceptWithin(50ms);
      if (peer < 0) continue;
      ++came;
      sendAll(peer, baseFrame({touch(0.5f, 0.5f, 1, 0)}));
      timeval tv{2, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c;
      EXPECT_EQ(::recv(peer, &c, 1, 0), 0) << "a late connection is closed unread";
    }
    return came;
  }

  kx::testing::ScopedSettingsRoot settings;
  std::shared_ptr<RecordingEventInjector> injector = std::make_shared<RecordingEventInjector>();
  Waiter waiter;
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>(waiter);
  std::shared_ptr<KXReverseCtrlSocket> sock;
};

TEST_F(ReverseCtrlTeardownTest, AStoppedCastsConnectStillWaitingNeverInjects) {
  FullListener rx;
  ASSERT_TRUE(rx.full());
  kx::testing::FakeTaruParts parts;
  std::shared_ptr<KXTaruMirrorTool> tool;
  loop().sync([&] {
    tool = KXTaruMirrorTool::create(loop());
    parts.install(*tool);
    tool->setReverseCtrlClientMaker([&] { return sock; });
    auto m = KXServiceModel::init();
    m->ipAddress = "127.0.0.1";
    m->raopPort = 7000;
    tool->startMirrorTvWith(m, [](bool, std::optional<kx::Error>) {});
    parts.connection->bringUp();
    parts.mirror->succeed();
  });
  loop().drain();
  loop().sync([&] {
    ASSERT_TRUE(tool->isMirroring());
    tool->corvexPassthReverseSocketEventReverseControlBodyDic(
        "127.0.0.1", Dictionary{{"rcPort", Value(int64_t(rx.port()))}, {"status", Value(0)}});
  });
  ASSERT_TRUE(synSentTo(rx.port())) << "the connect waits in SYN retries";
  EXPECT_FALSE(sock->isConnect());

  bool stopped = false;
  loop().sync([&] { tool->stopMirrorCompleteBlock([&](bool ok, std::optional<kx::Error>) { stopped = ok; }); });
  EXPECT_TRUE(stopped);
  loop().sync([&] { EXPECT_FALSE(tool->isMirroring()); });
  EXPECT_FALSE(synSentTo(rx.port())) << "the stop ended the attempt";

  rx.freeQueue();
  EXPECT_EQ(tapWhateverStillConnects(rx), 0);
  loop().drain();
  EXPECT_FALSE(sock->isConnect());
  EXPECT_FALSE(injector->waitForCount(1, 200ms)) << testing::PrintToString(injector->lines());
  EXPECT_FALSE(waiter.count("connected"));
  loop().sync([&] { tool.reset(); });
}

TEST_F(ReverseCtrlTeardownTest, AConnectionCompletingForAWithdrawnAttemptIsClosedUnread) {
  FullListener slow;
  ASSERT_TRUE(slow.full());
  sock->connectToServerWithIp("127.0.0.1", slow.port());
  sock->disconnectSocket();
  Listener rx;
  // A connection that completes all the same, reported to the client as
  // its socket layer would.
  std::shared_ptr<kx::AsyncSocket> late;
  loop().sync([&] {
    late = kx::AsyncSocket::create(sock, loop());
    EXPECT_FALSE(late->connectToHost("127.0.0.1", rx.port(), -1));
  });
  int peer = rx.accept();
  ASSERT_GE(peer, 0);
  sendAll(peer, baseFrame({touch(0.5f, 0.5f, 1, 0)}));
  timeval tv{5, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(::recv(peer, &c, 1, 0), 0) << "closed by the client";
  ::close(peer);
  loop().drain();
  sock->controlScoketQueue().sync([] {});
  EXPECT_FALSE(injector->waitForCount(1, 200ms)) << testing::PrintToString(injector->lines());
  EXPECT_FALSE(sock->isConnect());
  EXPECT_FALSE(waiter.count("connected"));
  loop().sync([&] { late.reset(); });
}

TEST_F(ReverseCtrlTeardownTest, BlocksReadBeforeOurDisconnectAreDropped) {
  Listener rx;
  kx::testing::LogCapture log;
  sock->connectToServerWithIp("127.0.0.1", rx.port());
  int peer = rx.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waiter.waitFor("connected"));
  // The serial queue is held up while a tap arrives and the cast ends.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  sock->controlScoketQueue().post([opened] { opened.wait(); });
  sendAll(peer, baseFrame({touch(0.5f, 0.5f, 1, 0)}));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!log.contains("didReadData") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(log.contains("didReadData"));
  sock->disconnectSocket();
  gate.set_value();
  ASSERT_TRUE(waiter.waitFor("disconnected"));
  sock->controlScoketQueue().sync([] {});
  loop().drain();
  EXPECT_FALSE(injector->waitForCount(1, 200ms)) << testing::PrintToString(injector->lines());
  ::close(peer);
}

TEST_F(ReverseCtrlTeardownTest, AConnectThatNeverCompletesEndsAfterTheTimeOutWith2301) {
  struct Case {
    std::optional<double> setting;
    double timeout;
  };
  for (const Case& c : {Case{std::nullopt, 5.0}, Case{0.5, 0.5}}) {
    SCOPED_TRACE(c.timeout);
    if (c.setting)
      kx::Settings::suite(kx::kProtocolSettingsDomain).set("reverseControl.connectTimeoutSeconds", Value(*c.setting));
    FullListener rx;
    ASSERT_TRUE(rx.full());
    {
      std::lock_guard l(waiter.m);
      waiter.list.clear();
    }
    loop().setVirtualTime(true);
    sock->connectToServerWithIp("127.0.0.1", rx.port());
    ASSERT_TRUE(synSentTo(rx.port()));
    loop().advance(c.timeout - 0.01);
    loop().drain();
    EXPECT_EQ(waiter.snapshot(), Lines{}) << "not before the time-out";
    loop().advance(0.02);
    ASSERT_TRUE(waiter.waitFor("disconnected"));
    EXPECT_EQ(waiter.snapshot(), (Lines{kConnectFailed, "disconnected"}));
    EXPECT_FALSE(synSentTo(rx.port())) << "the attempt is over";
    EXPECT_FALSE(sock->isConnect());
    loop().setVirtualTime(false);
  }
  // Still usable afterwards.
  Listener open;
  sock->connectToServerWithIp("127.0.0.1", open.port());
  EXPECT_TRUE(waiter.waitFor("connected"));
}

}  // namespace
