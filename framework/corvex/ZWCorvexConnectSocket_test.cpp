// The connect socket and the base socket's transport against the reference
// receiver on loopback: connect message, heartbeat on a driven clock, the
// disconnect message, every reply fault and the socket's sound behaviour.
#include "corvex/ZWCorvexConnectSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "corvex/corvex_test_support.h"
#include "foundation/KXCastNetworkTool.h"
#include <fstream>

#include "testing/hostile_plists.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"

using corvex_test::loop;
using corvex_test::onLoop;
using corvex_test::Recorder;
using kx::testing::ReferenceReceiver;

namespace {

// Answers every request of the receiver with corvexCommandReply, as the
// command and passthrough sockets do, and records the tags it saw.
class AnsweringConnectSocket : public ZWCorvexConnectSocket {
 public:
  // Holds the waitReplyTag seen at the moment each receiver request arrived. Per the base header
  // such a request is parsed with tag 0, so every entry is expected to be 0.
  std::vector<int64_t> requestTags;
  // The connect socket's own parse runs first, so its dispatch and status check are unchanged. The
  // head is then tested by prefix (rfind at position 0), and only a receiver event request gets
  // corvexCommandReply.
  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override {
    bool ok = ZWCorvexConnectSocket::parseSingleData(data);
    std::string head = ZWAnalysis::getHeadStrInHttpCompletePackage(ZWByteView(data->data)).value_or("");
    if (head.rfind("POST /corvex-event", 0) == 0) {
      requestTags.push_back(waitReplyTag);
      corvexCommandReply();
    }
    return ok;
  }
};

class ConnectSocketTest : public ::testing::Test {
 protected:
  // Every test starts without a service app id and on virtual time. Timers then fire only when the
  // test advances the clock, while socket I/O still runs in real time.
  void SetUp() override {
    KXCastNetworkTool::setServiceAppId(std::nullopt);
    loop().setVirtualTime(true);
  }
  // The socket is disconnected and released on the loop thread. The loop is then drained so
  // pending callbacks finish before virtual time is switched off and the app id is cleared for the
  // next test.
  void TearDown() override {
    onLoop([&] {
      if (sock) sock->disconnectSocket();
      sock.reset();
    });
    loop().drain();
    loop().setVirtualTime(false);
    KXCastNetworkTool::setServiceAppId(std::nullopt);
  }

  // Creates the socket on the loop with session id "session-1" and the recorder as delegate. With
  // sendConnect the recorder queues the connect message as soon as TCP is up, so it is the first
  // request and carries CSeq 1. The method returns once the connected event is recorded.
  template <class T = ZWCorvexConnectSocket>
  void start(ReferenceReceiver& rx, bool sendConnect = true) {
    ASSERT_TRUE(rx.started());
    onLoop([&] {
      auto s = std::make_shared<T>();
      s->sessionId = "session-1";
      s->connectionDelegate = rec;
      if (sendConnect)
        rec->onConnected = [](ZWCorvexBaseSocket& b) { static_cast<ZWCorvexConnectSocket&>(b).corvexConnect(); };
      sock = s;
      sock->connectToServerWithIp("127.0.0.1", rx.port());
    });
    ASSERT_TRUE(rec->waitFor("connected"));
  }
  void advance(double seconds) { loop().advance(seconds); }
  // Waits until the socket has handled the reply to its request in flight, so
  // that the next tick of the heartbeat is not skipped as a second heartbeat.
  void settle() {
    // Polls up to 2000 times with 1 ms sleeps, about 2 s of real time. Replies travel over real
    // loopback sockets even though the timers use virtual time, so waiting is by wall clock.
    for (int i = 0; i < 2000; ++i) {
      bool idle = false;
      onLoop([&] { idle = !sock || sock->waitReplyTag == 0; });
      if (idle) return;
      usleep(1000);
    }
    FAIL() << "request still in flight";
  }

  kx::testing::ScopedSettingsRoot settings;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<ZWCorvexConnectSocket> sock;
};

// Checks one connect request end to end: the head lines from getHeadBasicKeyValue, the JSON body
// from connectBody, and the app id set just before start.
TEST_F(ConnectSocketTest, ConnectMessageCarriesHeadLinesAndJsonBody) {
  KXCastNetworkTool::setServiceAppId(std::string("1234"));
  ReferenceReceiver rx;
  start(rx);
  ASSERT_TRUE(rx.waitFor("request", "/corvex-connect"));
  ASSERT_TRUE(rec->waitFor("connectReply"));
  auto req = rx.events("request", "/corvex-connect").at(0);
  auto& h = req["headers"];
  EXPECT_EQ(h["CorVex-Platform"], "IOS");
  EXPECT_EQ(h["User-Agent"], kZWCorvexClientAgent());
  // The agent string must have exactly 18 characters as well as match the shape below.
  EXPECT_EQ(kZWCorvexClientAgent().size(), 18u);
  // A product word, a two-part version with a comma, a slash, a build number with one decimal place.
  EXPECT_TRUE(std::regex_match(kZWCorvexClientAgent(), std::regex("[A-Za-z]+[0-9]+,[0-9]+/[0-9]+\\.[0-9]")))
      << kZWCorvexClientAgent();
  EXPECT_EQ(h["CorVex-Session-ID"], "session-1");
  // The counter starts at 0 and is incremented before the first request is written, so the connect
  // message carries 1.
  EXPECT_EQ(h["CSeq"], "1");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_FALSE(h["CorVex-Client-ID"].get<std::string>().empty());
  EXPECT_FALSE(h["CorVex-Client-UID"].get<std::string>().empty());
  auto& j = req["json"];
  EXPECT_EQ(j["platform"], 102);
  EXPECT_EQ(j["corvexVer"], kZWCorvexClientAgent());
  EXPECT_EQ(j["appID"], "1234");
  EXPECT_EQ(j["sdkVer"], "30205");
  // Body and head must carry the same identifiers, since both read hid() and cu().
  EXPECT_EQ(j["hid"], h["CorVex-Client-ID"]);
  EXPECT_EQ(j["cu"], h["CorVex-Client-UID"]);
  for (const char* k : {"uuid", "name", "appVer", "OSVer", "model"}) EXPECT_TRUE(j.contains(k)) << k;
  std::string body;
  // connectBody is called directly on the loop because the receiver reports only the parsed JSON,
  // which would hide any whitespace.
  onLoop([&] { body = sock->connectBody(); });
  EXPECT_EQ(body.find(' '), std::string::npos);  // compact
}

TEST_F(ConnectSocketTest, ConnectMessageWithoutAppIdHasNoAppIdMember) {
  ReferenceReceiver rx;
  start(rx);
  ASSERT_TRUE(rx.waitFor("request", "/corvex-connect"));
  // SetUp cleared the app id, so mobileChannel has no value and the member is omitted rather than
  // written as null or empty.
  EXPECT_FALSE(rx.events("request", "/corvex-connect").at(0)["json"].contains("appID"));
}

// The timer starts at the connect reply. 4.9 virtual seconds later nothing has been sent, and each
// further period yields one feedback that is answered and settled before the next tick.
TEST_F(ConnectSocketTest, HeartbeatEveryFiveSecondsOnTheDrivenClockThenDisconnect) {
  ReferenceReceiver rx;
  start(rx);
  ASSERT_TRUE(rec->waitFor("connectReply"));
  settle();
  advance(4.9);
  loop().drain();
  EXPECT_EQ(rx.count("request", "/corvex-feedback"), 0u);
  for (size_t n = 1; n <= 3; ++n) {
    advance(n == 1 ? 0.2 : 5.0);  // 4.9 + 0.2: clear of rounding at the 5.0 s deadline
    ASSERT_TRUE(rx.waitFor("reply", "/corvex-feedback", n));
    settle();
  }
  auto feedback = rx.events("request", "/corvex-feedback");
  // CSeq trace: the connect message took 1 and no other request went out in between, so the three
  // feedbacks carry 2, 3 and 4.
  EXPECT_EQ(feedback.at(0)["cseq"], "2");
  EXPECT_EQ(feedback.at(2)["cseq"], "4");
  EXPECT_EQ(feedback.at(0)["body_length"], 0);

  onLoop([&] { sock->corvexDisconnect(); });
  ASSERT_TRUE(rec->waitFor("disconnectReply"));
  EXPECT_TRUE(rx.waitFor("request", "/corvex-disconnect"));
  // After the disconnect reply the socket is closed, and the lost connection stops the timer. 20
  // more virtual seconds then leave the count at the three feedbacks already sent.
  onLoop([&] { sock->disconnectSocket(); });
  ASSERT_TRUE(rec->waitFor("disconnected"));
  ASSERT_TRUE(rx.waitFor("closed"));
  onLoop([&] { EXPECT_FALSE(sock->heartBeatTimer()); });
  advance(20);
  loop().drain();
  EXPECT_EQ(rx.count("request", "/corvex-feedback"), 3u);
}

// Two connect replies each stop the previous timer before scheduling a new one. After two periods
// exactly two feedbacks exist; two live timers would have produced four.
TEST_F(ConnectSocketTest, SecondConnectReplyReplacesTheHeartbeatTimer) {
  ReferenceReceiver rx;
  start(rx);
  ASSERT_TRUE(rec->waitFor("connectReply"));
  onLoop([&] { sock->corvexConnect(); });
  ASSERT_TRUE(rec->waitFor("connectReply", 2));
  settle();
  advance(5.0);
  ASSERT_TRUE(rx.waitFor("reply", "/corvex-feedback", 1));
  settle();
  advance(5.0);
  ASSERT_TRUE(rx.waitFor("reply", "/corvex-feedback", 2));
  settle();
  EXPECT_EQ(rx.count("request", "/corvex-feedback"), 2u);
}

// The receiver never answers feedback. The first one stays in flight with waitReplyTag 201, and
// each of the next 20 ticks (100 s) is refused by corvexFeedback, so one request was received and
// the queue is empty.
TEST_F(ConnectSocketTest, UnansweredHeartbeatKeepsAtMostOneQueuedOrInFlight) {
  ReferenceReceiver rx({"--withhold", "/corvex-feedback"});
  start(rx);
  ASSERT_TRUE(rec->waitFor("connectReply"));
  settle();
  advance(5.0);
  ASSERT_TRUE(rx.waitFor("withheld", "/corvex-feedback"));
  for (int i = 0; i < 20; ++i) advance(5.0);
  loop().drain();
  EXPECT_EQ(rx.count("request", "/corvex-feedback"), 1u);
  onLoop([&] {
    EXPECT_EQ(sock->waitReplyTag, 201);
    EXPECT_EQ(sock->writeSingleDataQueueCount(), 0u);
  });
}

// The receiver closes the connection when feedback arrives. The disconnect path stops the timer,
// 30 more seconds send nothing, and a lost connection reports no -2500 error.
TEST_F(ConnectSocketTest, ConnectionLostStopsTheHeartbeat) {
  ReferenceReceiver rx({"--close-on", "/corvex-feedback"});
  start(rx);
  ASSERT_TRUE(rec->waitFor("connectReply"));
  settle();
  advance(5.0);
  ASSERT_TRUE(rec->waitFor("disconnected"));
  ASSERT_TRUE(rx.waitFor("closing", "/corvex-feedback"));
  onLoop([&] { EXPECT_FALSE(sock->heartBeatTimer()); });
  advance(30);
  loop().drain();
  EXPECT_EQ(rx.count("request", "/corvex-feedback"), 1u);
  EXPECT_EQ(rec->count("error -2500"), 0u);  // a lost connection is no error
}

// Each reply fault gives the error code of the status table, and the failed
// reply is not dispatched as the connect reply (no heartbeat starts).
TEST_F(ConnectSocketTest, FaultStatusesGiveTheirErrorCodes) {
  // Each case gives the status text the receiver sends, the expected error code and the expected
  // message.
  struct Case {
    std::string status;
    int64_t code;
    std::string text;
  } cases[] = {
      {"453", -2402, "screen code model prohibit grab!"},
      {"603", -2400, "corvex screen code auth error!"},
      {"204:No Content", -2500, "receiver response error codel status:204 No Content!"},
      {"500", -2500, "receiver response error codel status:500 Internal Server Error!"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh recorder and receiver per case, so recorded events and errors start from zero.
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx({"--status", "/corvex-connect=" + c.status});
    start(rx);
    ASSERT_TRUE(rec->waitFor("error " + std::to_string(c.code)));
    {
      std::lock_guard l(rec->m);
      EXPECT_EQ(rec->errors.at(0).domain, kx::ZWCorvexConnectionErrorDomain);
      EXPECT_EQ(rec->errors.at(0).message(), c.text);
    }
    loop().drain();
    EXPECT_EQ(rec->count("connectReply"), 0u);
    // After a fault the failed reply started no heartbeat, the in-flight tag was cleared, and the
    // connection stays up. The test closes and drops it before the next case.
    onLoop([&] {
      EXPECT_FALSE(sock->heartBeatTimer());
      EXPECT_EQ(sock->waitReplyTag, 0);  // cleared: the next queued message may go
      EXPECT_TRUE(sock->isConnect());     // errors never close by themselves
      sock->disconnectSocket();
      sock.reset();
    });
  }
}

// A reply whose status line starts with RTSP instead of HTTP is accepted as a normal connect
// reply.
TEST_F(ConnectSocketTest, RtspStatusLinePassesTheCheck) {
  ReferenceReceiver rx({"--rtsp"});
  start(rx);
  ASSERT_TRUE(rec->waitFor("connectReply"));
  EXPECT_EQ(rec->count("error -2500"), 0u);
}

// The receiver sends every reply one byte at a time. The cutter must keep partial bytes until a
// message is complete, for the connect, feedback and disconnect replies alike.
TEST_F(ConnectSocketTest, RepliesArrivingByteByByteAreCutWhole) {
  ReferenceReceiver rx({"--trickle"});
  start(rx);
  ASSERT_TRUE(rec->waitFor("connectReply"));
  settle();
  advance(5.0);
  ASSERT_TRUE(rx.waitFor("reply", "/corvex-feedback"));
  onLoop([&] { sock->corvexDisconnect(); });
  ASSERT_TRUE(rec->waitFor("disconnectReply"));
}

TEST_F(ConnectSocketTest, BadContentLengthEndsTheConnectionWithAFramingError) {
  // Cases: a negative length, a length far beyond any buffer, and one past the largest signed
  // 32-bit value (2147483648). All must end the connection with -2306 and never dispatch a connect
  // reply.
  for (std::string value : {"-1", "99999999999", "2147483648"}) {
    SCOPED_TRACE(value);
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx({"--content-length", "/corvex-connect=" + value});
    start(rx);
    ASSERT_TRUE(rec->waitFor("error -2306"));
    ASSERT_TRUE(rec->waitFor("disconnected"));
    ASSERT_TRUE(rx.waitFor("closed"));
    EXPECT_EQ(rec->count("connectReply"), 0u);
    // The framing error already closed the connection, so only the reference is dropped.
    onLoop([&] { sock.reset(); });
  }
}

TEST_F(ConnectSocketTest, EndlessHeadEndsTheConnectionWithAFramingError) {
  // 70 KiB of 'h' with no line end is a head that never finishes. The socket must stop with -2306
  // instead of buffering it.
  std::string junk(70 * 1024, 'h');
  ReferenceReceiver rx({"--raw-reply", "/corvex-connect=" + junk});
  start(rx);
  ASSERT_TRUE(rec->waitFor("error -2306"));
  ASSERT_TRUE(rec->waitFor("disconnected"));
}

// A hostile receiver's reply body (U+0000 in a key, 300,000 levels of
// nesting) is a decoding failure: logged, handed on without a body, and the
// connection and the process go on.
TEST_F(ConnectSocketTest, HostileReplyBodiesAreDecodingFailures) {
  // Each hostile body is written to a file in a temporary directory and given to the receiver by
  // path. The connect reply must still be delivered, the log must name the codec error domain, and
  // the connection must stay open.
  kx::testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {{"nul-key", kx::testing::nulKeyPropertyList()}, {"deep", kx::testing::deepPropertyList(300000)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir.path() / c.name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(c.body.data()), c.body.size());
    kx::testing::LogCapture log;
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx({"--reply-body", "/corvex-connect=" + file.string()});
    start(rx);
    ASSERT_TRUE(rec->waitFor("connectReply"));
    EXPECT_TRUE(log.contains("KXValueCodecErrorDomain")) << log.joined().substr(0, 2000);
    EXPECT_EQ(rec->count("disconnected"), 0u);
    onLoop([&] {
      EXPECT_TRUE(sock->isConnect());
      sock->disconnectSocket();
      sock.reset();
    });
  }
}

// The receiver pushes its own request before answering our feedback. The request must be seen with
// tag 0 and answered with status 200 while our feedback keeps waiting; the feedback's real reply
// then clears waitReplyTag, and a later tick sends a second feedback.
TEST_F(ConnectSocketTest, ReceiverRequestIsNeverTakenAsOurReply) {
  ReferenceReceiver rx({"--push-request", "/corvex-feedback"});
  rec->onConnected = nullptr;
  start<AnsweringConnectSocket>(rx);
  ASSERT_TRUE(rec->waitFor("connectReply"));
  settle();
  advance(5.0);
  // The receiver's request came first; its answer went out while our
  // heartbeat was in flight, and the heartbeat's own reply was taken as such.
  ASSERT_TRUE(rx.waitFor("response"));
  ASSERT_TRUE(rx.waitFor("reply", "/corvex-feedback"));
  loop().drain();
  auto responses = rx.events("response");
  EXPECT_EQ(responses.at(0)["status"], 200);
  onLoop([&] {
    auto& s = static_cast<AnsweringConnectSocket&>(*sock);
    ASSERT_EQ(s.requestTags.size(), 1u);
    EXPECT_EQ(s.requestTags[0], 0);
    EXPECT_EQ(sock->waitReplyTag, 0);
  });
  settle();
  advance(5.0);
  ASSERT_TRUE(rx.waitFor("reply", "/corvex-feedback", 2));  // the heartbeat was not stuck
}

// A feedback queued before any connection is discarded by the clean-up that connecting performs,
// so onConnected sees an empty queue. The receiver never gets that feedback, and CSeq is reset, so
// the connect message still carries 1.
TEST_F(ConnectSocketTest, RequestQueuedBeforeTheConnectionIsDroppedAndCSeqStartsAtOne) {
  ReferenceReceiver rx;
  onLoop([&] {
    sock = std::make_shared<ZWCorvexConnectSocket>();
    sock->connectionDelegate = rec;
    sock->corvexFeedback();  // not connected: stays queued until the reset
    EXPECT_EQ(sock->writeSingleDataQueueCount(), 1u);
  });
  rec->onConnected = [](ZWCorvexBaseSocket& b) {
    EXPECT_EQ(b.writeSingleDataQueueCount(), 0u);
    static_cast<ZWCorvexConnectSocket&>(b).corvexConnect();
  };
  onLoop([&] { sock->connectToServerWithIp("127.0.0.1", rx.port()); });
  ASSERT_TRUE(rec->waitFor("connectReply"));
  ASSERT_TRUE(rx.waitFor("request", "/corvex-connect"));
  EXPECT_EQ(rx.count("request", "/corvex-feedback"), 0u);
  EXPECT_EQ(rx.events("request", "/corvex-connect").at(0)["cseq"], "1");
}

// With no connection, disconnectSocket empties the queue and leaves CSeq at 0. No delegate event
// is recorded at all, not even a disconnect.
TEST_F(ConnectSocketTest, DisconnectWhileIdleOnlyCleansUp) {
  onLoop([&] {
    sock = std::make_shared<ZWCorvexConnectSocket>();
    sock->connectionDelegate = rec;
    sock->corvexDisconnect();
    sock->disconnectSocket();
    EXPECT_EQ(sock->writeSingleDataQueueCount(), 0u);
    EXPECT_EQ(sock->cseq, 0);
  });
  loop().drain();
  EXPECT_TRUE(rec->snapshot().empty());
}

// The port belongs to a receiver that has already been destroyed. A refused connection is reported
// as a disconnect without -2301, while an empty address gives -2301 and still stores the address
// and port.
TEST_F(ConnectSocketTest, RefusedConnectionIsADisconnectAndAnEmptyAddressIsMinus2301) {
  uint16_t port;
  {
    ReferenceReceiver rx;
    port = rx.port();
  }
  onLoop([&] {
    sock = std::make_shared<ZWCorvexConnectSocket>();
    sock->connectionDelegate = rec;
    sock->connectToServerWithIp("127.0.0.1", port);
  });
  ASSERT_TRUE(rec->waitFor("disconnected"));
  EXPECT_EQ(rec->count("error -2301"), 0u);
  onLoop([&] { sock->connectToServerWithIp("", port); });
  ASSERT_TRUE(rec->waitFor("error -2301"));
  onLoop([&] {
    EXPECT_EQ(sock->ipAddress(), "");
    EXPECT_EQ(sock->port(), port);
  });
}

// Connecting again on a live connection first closes the old one; the receiver sees it close. The
// new connection starts its CSeq again from 1.
TEST_F(ConnectSocketTest, ConnectingWhileConnectedClosesTheOldConnectionFirst) {
  ReferenceReceiver rx;
  start(rx);
  ASSERT_TRUE(rec->waitFor("connectReply"));
  onLoop([&] { sock->connectToServerWithIp("127.0.0.1", rx.port()); });
  ASSERT_TRUE(rec->waitFor("connected", 2));
  ASSERT_TRUE(rec->waitFor("disconnected"));
  ASSERT_TRUE(rx.waitFor("closed"));
  ASSERT_TRUE(rec->waitFor("connectReply", 2));
  ASSERT_TRUE(rx.waitFor("request", "/corvex-connect", 2));
  EXPECT_EQ(rx.events("request", "/corvex-connect").at(1)["cseq"], "1");
}

TEST_F(ConnectSocketTest, ConnectTimeOutOnTheDrivenClockIsADisconnect) {
  // A listener with a backlog of 0 and one queued connection: the kernel drops
  // further SYNs, so our attempt stays pending until the virtual 10 s pass.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the kernel time to queue the filler connections before our attempt is made.
  usleep(100 * 1000);
  onLoop([&] {
    sock = std::make_shared<ZWCorvexConnectSocket>();
    sock->connectionDelegate = rec;
    sock->connectToServerWithIp("127.0.0.1", ntohs(a.sin_port));
  });
  usleep(50 * 1000);
  loop().drain();
  // If any event has already arrived, the kernel accepted or refused our attempt and the time-out
  // cannot be tested here.
  bool held = rec->snapshot().empty();
  if (held) {
    // 9.9 virtual seconds pass without a disconnect. 0.2 more crosses the 10 s connect time-out,
    // and the disconnect is the only event recorded.
    advance(9.9);
    loop().drain();
    EXPECT_EQ(rec->count("disconnected"), 0u);
    advance(0.2);
    ASSERT_TRUE(rec->waitFor("disconnected"));
    EXPECT_EQ(rec->snapshot().size(), 1u);  // no error, no connect
  }
  for (int f : fillers) ::close(f);
  ::close(lfd);
  // Skipping only after the filler sockets and the listener are closed keeps their descriptors
  // from outliving the test.
  if (!held) GTEST_SKIP() << "the kernel accepted the connection; cannot hold a connect open here";
}

// The owner may disconnect or release the socket inside any delegate call.
TEST_F(ConnectSocketTest, DelegateMayReleaseOrDisconnectInsideCallbacks) {
  {
    ReferenceReceiver rx({"--status", "/corvex-connect=603"});
    // Closing and releasing the socket from inside the error callback must not crash, and the
    // receiver must see the connection close.
    rec->onError = [&](ZWCorvexBaseSocket& s, const kx::Error&) {
      s.disconnectSocket();
      sock.reset();
    };
    start(rx);
    ASSERT_TRUE(rec->waitFor("error -2400"));
    ASSERT_TRUE(rx.waitFor("closed"));
    loop().drain();
  }
  {
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx;
    // Releasing the only reference inside the connect reply destroys the socket, which closes the
    // connection. The weakly held timer then fires into nothing, so 10 s pass without feedback.
    rec->onConnectReply = [&](ZWCorvexBaseSocket&) { sock.reset(); };
    start(rx);
    ASSERT_TRUE(rec->waitFor("connectReply"));
    ASSERT_TRUE(rx.waitFor("closed"));
    advance(10);
    loop().drain();
    EXPECT_EQ(rx.count("request", "/corvex-feedback"), 0u);
  }
  {
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx;
    // Disconnecting inside the connect reply, then releasing inside the disconnect callback,
    // leaves no socket and no heartbeat.
    rec->onConnectReply = [&](ZWCorvexBaseSocket& s) { s.disconnectSocket(); };
    rec->onDisconnected = [&](ZWCorvexBaseSocket&) { sock.reset(); };
    start(rx);
    ASSERT_TRUE(rec->waitFor("disconnected"));
    loop().drain();
    onLoop([&] { EXPECT_FALSE(sock); });
    advance(10);
    loop().drain();
    EXPECT_EQ(rx.count("request", "/corvex-feedback"), 0u);
  }
}

// Two sockets on one receiver each get their own connect reply. One heartbeat period then yields
// two answered feedbacks, one from each socket.
TEST_F(ConnectSocketTest, SeveralConnectionsToOneReceiver) {
  ReferenceReceiver rx;
  start(rx);
  auto rec2 = std::make_shared<Recorder>();
  std::shared_ptr<ZWCorvexConnectSocket> second;
  rec2->onConnected = [](ZWCorvexBaseSocket& b) { static_cast<ZWCorvexConnectSocket&>(b).corvexConnect(); };
  onLoop([&] {
    second = std::make_shared<ZWCorvexConnectSocket>();
    second->connectionDelegate = rec2;
    second->connectToServerWithIp("127.0.0.1", rx.port());
  });
  ASSERT_TRUE(rec->waitFor("connectReply"));
  ASSERT_TRUE(rec2->waitFor("connectReply"));
  settle();
  advance(5.0);
  ASSERT_TRUE(rx.waitFor("reply", "/corvex-feedback", 2));
  onLoop([&] {
    second->disconnectSocket();
    second.reset();
  });
}

}  // namespace
