// Pairing and encrypted frames of the base socket against the reference
// receiver: both handshake variants, encrypted messages both ways, and each
// pairing fault giving its error code.
#include <gtest/gtest.h>

#include "base/value_codec.h"
#include "corvex/ZWCorvexBaseSocket.h"
#include "corvex/corvex_test_support.h"
#include "testing/reference_receiver.h"
#include "testing/test_env.h"

using corvex_test::loop;
using corvex_test::onLoop;
using corvex_test::Recorder;
using kx::testing::ReferenceReceiver;

namespace {

// `parseSingleData` compares `waitReplyTag` with this tag to tell echo replies from pairing
// replies.
constexpr int64_t kEchoTag = 900;

// A socket with one request of its own: the receiver echoes its body back.
class EchoSocket : public ZWCorvexBaseSocket {
 public:
  std::string className() const override { return "EchoSocket"; }
  // Guards `replies`, which the loop thread fills while the test thread polls it in `waitReplies`.
  std::mutex m;
  std::vector<std::string> replies;

  // Builds a POST with the JSON as its body and queues it under the echo tag; once pairing is done
  // the receiver records such requests as encrypted.
  void sendEcho(const std::string& json) {
    kx::Bytes request = buildRequest("POST /corvex-echo HTTP/1.1\r\n", "Content-Type: application/json\r\n",
                                     kx::Bytes(json.begin(), json.end()));
    addSingleDataMayEncryptHandleToQueueSend(ZWWriteSingleData::writeSingleData(std::move(request), kEchoTag));
  }
  // The base parser runs first, and a false result stops here. An echo reply's body is parsed and
  // serialised again, so the tests send compact JSON that survives that round trip unchanged; a
  // body that does not parse is stored as "(none)".
  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override {
    if (!ZWCorvexBaseSocket::parseSingleData(data)) return false;
    if (waitReplyTag == kEchoTag) {
      auto obj = ZWAnalysis::getBodyObjInHttpCompletePackage(ZWByteView(data->data));
      std::lock_guard l(m);
      replies.push_back(obj ? kx::toJSON(*obj) : std::string("(none)"));
    }
    return true;
  }
  size_t replyCount() {
    std::lock_guard l(m);
    return replies.size();
  }
};

class PairingTest : public ::testing::Test {
 protected:
  // Releases the socket on the loop and then drains it, so no callback runs after the fixture is
  // gone.
  void TearDown() override {
    onLoop([&] {
      if (sock) sock->disconnectSocket();
      sock.reset();
    });
    loop().drain();
  }
  // Connects and starts pairing from the connected callback.
  void startPairing(ReferenceReceiver& rx, int64_t htv = 0, const std::string& screenCode = "", int64_t atv = 0) {
    ASSERT_TRUE(rx.started());
    onLoop([&] {
      sock = std::make_shared<EchoSocket>();
      sock->connectionDelegate = rec;
      sock->htvInt = htv;
      sock->atvInt = atv;
      sock->screenCode = screenCode;
      rec->onConnected = [](ZWCorvexBaseSocket& s) { s.corvexSetup(); };
      sock->connectToServerWithIp("127.0.0.1", rx.port());
    });
  }
  // Polls about every millisecond, up to 5000 times, and returns false if fewer than `n` replies
  // arrived.
  bool waitReplies(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (sock->replyCount() >= n) return true;
      usleep(1000);
    }
    return false;
  }

  kx::testing::ScopedSettingsRoot settings;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<EchoSocket> sock;
};

// A full ecdh pairing: one plain octet-stream setup request and two verify requests, followed by
// echoes that are encrypted in both directions.
TEST_F(PairingTest, Ed25519PairingThenEncryptedMessagesBothWays) {
  ReferenceReceiver rx;
  startPairing(rx);
  ASSERT_TRUE(rec->waitFor("verified"));
  ASSERT_TRUE(rx.waitFor("paired"));
  EXPECT_EQ(rx.events("paired").at(0)["variant"], "ecdh");
  auto setup = rx.events("request", "/corvex-setup");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0]["headers"]["Content-Type"], "application/octet-stream");
  EXPECT_FALSE(setup[0]["encrypted"]);
  EXPECT_EQ(rx.count("request", "/corvex-verify"), 2u);

  // Small, block-sized and large bodies (the large one spans many reads).
  std::vector<std::string> bodies = {"{\"a\":1}", "{\"b\":\"" + std::string(50, 'x') + "\"}",
                                     "{\"c\":\"" + std::string(200 * 1024, 'y') + "\"}"};
  onLoop([&] {
    EXPECT_TRUE(sock->isEncrypted());
    for (auto& b : bodies) sock->sendEcho(b);
  });
  // The replies must arrive in send order, because they are compared by index.
  ASSERT_TRUE(waitReplies(bodies.size()));
  {
    std::lock_guard l(sock->m);
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(sock->replies[i], bodies[i]) << i;
  }
  auto echoes = rx.events("request", "/corvex-echo");
  ASSERT_EQ(echoes.size(), bodies.size());
  for (auto& e : echoes) EXPECT_TRUE(e["encrypted"]);
  for (auto& r : rx.events("reply", "/corvex-echo")) EXPECT_TRUE(r["encrypted"]);
  // Neither a pairing failure (-2304) nor a frame-tag failure (-2305) may have been reported along
  // the way.
  EXPECT_EQ(rec->count("error -2304"), 0u);
  EXPECT_EQ(rec->count("error -2305"), 0u);
}

// A request queued from inside the verified callback must already leave encrypted, so encryption
// is in place before that callback fires.
TEST_F(PairingTest, RequestQueuedFromTheVerifiedCallbackTravelsEncrypted) {
  ReferenceReceiver rx;
  rec->onVerified = [](ZWCorvexBaseSocket& s) { static_cast<EchoSocket&>(s).sendEcho("{\"first\":true}"); };
  startPairing(rx);
  ASSERT_TRUE(waitReplies(1));
  ASSERT_TRUE(rx.waitFor("request", "/corvex-echo"));
  EXPECT_TRUE(rx.events("request", "/corvex-echo").at(0)["encrypted"]);
  std::lock_guard l(sock->m);
  EXPECT_EQ(sock->replies.at(0), "{\"first\":true}");
}

// Pairing the same socket again on a new connection works, and the second setup request again
// carries cseq "1", so numbering restarts with each connection.
TEST_F(PairingTest, EachPairingConnectionUsesFreshKeys) {
  ReferenceReceiver rx;
  startPairing(rx);
  ASSERT_TRUE(rec->waitFor("verified"));
  onLoop([&] { sock->connectToServerWithIp("127.0.0.1", rx.port()); });
  ASSERT_TRUE(rec->waitFor("verified", 2));
  onLoop([&] { sock->sendEcho("{\"again\":1}"); });
  ASSERT_TRUE(waitReplies(1));
  ASSERT_TRUE(rx.waitFor("request", "/corvex-setup", 2));
  EXPECT_EQ(rx.events("request", "/corvex-setup").at(1)["cseq"], "1");
}

// Every pairing fault of the receiver gives the error code the socket's
// failure table names; a failed status is never taken as a pairing reply.
TEST_F(PairingTest, PairingFaultsGiveTheirErrorCodes) {
  // Three receiver faults and a field-value fault give -2304; a setup status of 453 gives -2402, a
  // verify status of 603 gives -2400, and a setup status of 404 gives -2500.
  struct Case {
    std::vector<std::string> args;
    int64_t code;
  } cases[] = {
      {{"--pair-fault", "swap-signature-order"}, -2304},
      {{"--pair-fault", "wrong-echo"}, -2304},
      {{"--pair-fault", "record3-65"}, -2304},
      {{"--pair-fault", "no-type"}, -2304},
      {{"--status", "/corvex-setup=453"}, -2402},
      {{"--status", "/corvex-verify=603"}, -2400},
      {{"--status", "/corvex-setup=404"}, -2500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // A fresh recorder per case, so counts start empty; `startPairing` attaches whichever recorder
    // `rec` holds.
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx(c.args);
    startPairing(rx);
    ASSERT_TRUE(rec->waitFor("error " + std::to_string(c.code)));
    loop().drain();
    // Exactly two events: the connected callback and the single error.
    EXPECT_EQ(rec->snapshot().size(), 2u);  // connected, then exactly one error
    EXPECT_EQ(rec->count("verified"), 0u);
    onLoop([&] {
      EXPECT_FALSE(sock->isEncrypted());
      EXPECT_TRUE(sock->isConnect());  // the owner decides
      // A failed pairing leaves no reply pending.
      EXPECT_EQ(sock->waitReplyTag, 0);
      sock->disconnectSocket();
      sock.reset();
    });
  }
}

// With the receiver tampering with the tag, the first bad frame reports -2305 and is not handed
// on, so the echo tag stays pending.
TEST_F(PairingTest, TamperedTagReportsMinus2305OnceAndStopsHandling) {
  ReferenceReceiver rx({"--tamper-tag"});
  startPairing(rx);
  ASSERT_TRUE(rec->waitFor("verified"));
  onLoop([&] { sock->sendEcho("{\"n\":1}"); });
  ASSERT_TRUE(rec->waitFor("error -2305"));
  // The reply frame was not handed on; later frames are not handled either.
  onLoop([&] {
    EXPECT_EQ(sock->waitReplyTag, kEchoTag);
  });
  onLoop([&] {
    sock->waitReplyTag = 0;  // let a second request leave
    sock->sendEcho("{\"n\":2}");
  });
  // Waits for the receiver to send the second reply, then drains, sleeps 50 ms and drains again so
  // that any late handling would show before counting.
  ASSERT_TRUE(rx.waitFor("reply", "/corvex-echo", 2));
  loop().drain();
  usleep(50 * 1000);
  loop().drain();
  EXPECT_EQ(rec->count("error -2305"), 1u);
  EXPECT_EQ(sock->replyCount(), 0u);
}

// `htv` 2 with an empty code and `atv` 0 makes the receiver report password mode 0.
TEST_F(PairingTest, SrpPairingWithTheBuiltInPasswordThenEncryptedMessages) {
  ReferenceReceiver rx;
  startPairing(rx, 2, "", 0);
  ASSERT_TRUE(rec->waitFor("verified"));
  ASSERT_TRUE(rx.waitFor("paired"));
  auto paired = rx.events("paired").at(0);
  EXPECT_EQ(paired["variant"], "srp");
  EXPECT_EQ(paired["password_mode"], 0);
  onLoop([&] {
    sock->sendEcho("{\"srp\":\"" + std::string(100, 's') + "\"}");
    sock->sendEcho("{\"n\":2}");
  });
  ASSERT_TRUE(waitReplies(2));
  for (auto& e : rx.events("request", "/corvex-echo")) EXPECT_TRUE(e["encrypted"]);
  std::lock_guard l(sock->m);
  EXPECT_EQ(sock->replies.at(1), "{\"n\":2}");
}

// The screen code is the password in modes 1 and 2: a matching code pairs
// (up to the 63 bytes the password field holds), a wrong one fails at the
// receiver's proof.
TEST_F(PairingTest, SrpPairingWithTheScreenCode) {
  // 63 bytes is the longest screen code that still pairs; a code differing by one digit fails with
  // -2304.
  struct Case {
    std::string receiverCode, senderCode;
    int64_t mode;
    bool pairs;
  } cases[] = {
      {"4821", "4821", 1, true},
      {"4821", "4821", 2, true},
      {std::string(63, '9'), std::string(63, '9'), 1, true},
      {"4821", "4822", 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.senderCode + " mode " + std::to_string(c.mode));
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx({"--screen-code", c.receiverCode});
    startPairing(rx, 2, c.senderCode, c.mode);
    ASSERT_TRUE(rec->waitFor(c.pairs ? "verified" : "error -2304"));
    if (c.pairs) {
      ASSERT_TRUE(rx.waitFor("paired"));
      EXPECT_EQ(rx.events("paired").at(0)["password_mode"], c.mode);
      onLoop([&] { sock->sendEcho("{\"ok\":true}"); });
      ASSERT_TRUE(waitReplies(1));
    }
    onLoop([&] {
      sock->disconnectSocket();
      sock.reset();
    });
  }
}

// Each srp fault ends in -2304 and leaves the socket unencrypted.
TEST_F(PairingTest, SrpFaultsGiveMinus2304) {
  for (std::string fault : {"wrong-m2", "m2-19", "bad-confirm-tag", "confirm-ab", "b-zero", "salt-33"}) {
    SCOPED_TRACE(fault);
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx({"--pair-fault", fault});
    startPairing(rx, 2, "", 0);
    ASSERT_TRUE(rec->waitFor("error -2304"));
    loop().drain();
    EXPECT_EQ(rec->count("verified"), 0u);
    onLoop([&] {
      EXPECT_FALSE(sock->isEncrypted());
      sock->disconnectSocket();
      sock.reset();
    });
  }
}

// Unlike pairing faults, a frame length of -5 or 2147483647 makes the socket report -2306 and
// close the connection itself, with no reply handed on.
TEST_F(PairingTest, BadEncryptedFrameLengthEndsTheConnectionWithAFramingError) {
  for (std::string n : {"-5", "2147483647"}) {
    SCOPED_TRACE(n);
    rec = std::make_shared<Recorder>();
    ReferenceReceiver rx({"--frame-length", n});
    startPairing(rx);
    ASSERT_TRUE(rec->waitFor("verified"));
    onLoop([&] { sock->sendEcho("{\"n\":1}"); });
    ASSERT_TRUE(rec->waitFor("error -2306"));
    ASSERT_TRUE(rec->waitFor("disconnected"));
    ASSERT_TRUE(rx.waitFor("closed"));
    EXPECT_EQ(sock->replyCount(), 0u);
    onLoop([&] { sock.reset(); });
  }
}

// A 64-byte code is refused before any setup request is sent.
TEST_F(PairingTest, ScreenCodeTooLongForTheSrpFieldIsRefused) {
  ReferenceReceiver rx;
  startPairing(rx, 2, std::string(64, '7'), 1);
  ASSERT_TRUE(rec->waitFor("error -2304"));
  loop().drain();
  EXPECT_EQ(rx.count("request", "/corvex-setup"), 0u);  // nothing was sent
}

// Starting pairing on a socket that never connected reports -2304 instead of sending anything.
TEST_F(PairingTest, PairingBeforeConnectingFailsCleanly) {
  onLoop([&] {
    sock = std::make_shared<EchoSocket>();
    sock->connectionDelegate = rec;
    sock->corvexSetup();
  });
  ASSERT_TRUE(rec->waitFor("error -2304"));
}

// Dropping the last reference from inside the verified callback must still end with the receiver
// seeing the connection closed.
TEST_F(PairingTest, DelegateMayReleaseTheSocketWhenPaired) {
  ReferenceReceiver rx;
  rec->onVerified = [&](ZWCorvexBaseSocket&) { sock.reset(); };
  startPairing(rx);
  ASSERT_TRUE(rec->waitFor("verified"));
  ASSERT_TRUE(rx.waitFor("closed"));
}

}  // namespace
