/*
 * Tests the SRP login end to end and piece by piece. The SRP client is checked against fixed
 * published vectors, and the premaster step is checked against out-of-range B and u. Full
 * handshakes run against a separate pairing peer process in every password mode, and deliberate
 * receiver faults and malformed replies must each fail at a known stage with a known log line.
 * Further tests cover the exact stage-1 byte layout and the wiping of session buffers. runSrp
 * drives the six stages in order, and each test gives it a fresh session.
 */
#include "crypto/ZWAuthHandsTool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/digest.h"
#include "base/settings.h"
#include "crypto/handshake_body.h"
#include "crypto/pairing_random.h"
#include "crypto/pairing_settings.h"
#include "crypto/srp6a_client.h"
#include "testing/pairing_peer_process.h"
#include "testing/test_env.h"

namespace {

using kx::Bytes;
using kx::testing::LogCapture;
using kx::testing::PairingPeerProcess;

// Decodes hex after dropping spaces and newlines, so long constants can be wrapped. A decode
// failure is reported through EXPECT_TRUE, and whatever was decoded is still returned.
Bytes hex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ' && c != '\n') clean.push_back(c);
  Bytes out;
  EXPECT_TRUE(kx::hexDecode(clean, out)) << clean;
  return out;
}
// Uppercase hex, so computed values can be compared directly with the uppercase constants below.
std::string upper(const Bytes& b) { return kx::hexUpper(b.data(), b.size()); }

// The custom deleters free sessions and cipher states even when an ASSERT returns from a test
// early.
struct SessionDeleter {
  void operator()(srp_auth_session* s) const { srp_auth_session_destroy(s); }
};
using Session = std::unique_ptr<srp_auth_session, SessionDeleter>;
struct CtxDeleter {
  void operator()(ssl_chacha_ctx* c) const { ssl_chacha_cleanup(c); }
};
using Ctx = std::unique_ptr<ssl_chacha_ctx, CtxDeleter>;

// RFC 5054 Appendix B (1024-bit group, SHA-1).
const char* kA = "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E0BFCF9"
                 "9F921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261EEF54073CA11"
                 "CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B";
// kA is the expected A, kB is the receiver public value given to computeKey, and kS is the
// expected premaster secret S.
const char* kB = "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B681CB"
                 "F87837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331EB7"
                 "6840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58";
const char* kS = "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F0876E2"
                 "D013800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB33943CD67FC88A2F"
                 "39A4BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A";

TEST(Srp6a, Rfc5054AppendixB) {
  const Bytes a = hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
  // The random callback only serves the fixed a when exactly a.size() bytes are asked for; any
  // other size fails, which makes genPub fail instead of using other randomness.
  kx::crypto::SrpClient srp([&](uint8_t* out, size_t n) {
    if (n != a.size()) return false;
    std::memcpy(out, a.data(), n);
    return true;
  });
  const auto& group = kx::crypto::srpGroup1024();
  ASSERT_TRUE(srp.setUsername("alice"));
  ASSERT_TRUE(srp.setParams(group.N, group.g, hex("BEB25379D1A8581EB5A727673A2441EE")));
  ASSERT_TRUE(srp.setPassword("password123"));
  EXPECT_EQ(upper(srp.kValue()), "7556AA045AEF2CDD07ABAF0F665C3E818913186F");
  EXPECT_EQ(upper(srp.xValue()), "94B7555AABE9127CC58CCF4993DB6CF84D16C124");
  Bytes A, K, M1;
  ASSERT_TRUE(srp.genPub(A));
  EXPECT_EQ(upper(A), kA);
  ASSERT_TRUE(srp.computeKey(hex(kB), K));
  EXPECT_EQ(upper(srp.uValue()), "CE38B9593487DA98554ED47D70A7AE5F462EF019");
  EXPECT_EQ(upper(srp.premasterSecret()), kS);
  // K = MGF1-SHA1(S, 40) = SHA1(S | 00000000) | first 20 bytes of SHA1(S | 00000001)
  Bytes S = hex(kS), block = S;
  // The 4-byte counter starts at zero for the first SHA-1 block; setting the last byte to 1 gives
  // the second. Two 20-byte digests make the 40-byte K that the session_key size check also
  // expects.
  block.insert(block.end(), {0, 0, 0, 0});
  auto h0 = kx::sha1(block.data(), block.size());
  block.back() = 1;
  auto h1 = kx::sha1(block.data(), block.size());
  Bytes expectK(h0.begin(), h0.end());
  expectK.insert(expectK.end(), h1.begin(), h1.end());
  EXPECT_EQ(K, expectK);
  ASSERT_TRUE(srp.respond(M1));
  EXPECT_EQ(M1.size(), 20u);
  // The receiver's proof H(A | M1 | K), and nothing else, is accepted.
  Bytes m2in = A;
  m2in.insert(m2in.end(), M1.begin(), M1.end());
  m2in.insert(m2in.end(), K.begin(), K.end());
  auto m2 = kx::sha1(m2in.data(), m2in.size());
  Bytes M2(m2.begin(), m2.end());
  EXPECT_TRUE(srp.verifyServerProof(M2));
  // Dropping one byte from a correct proof must be refused, so the length is checked and not only
  // a prefix.
  Bytes shortM2(M2.begin(), M2.end() - 1);
  EXPECT_FALSE(srp.verifyServerProof(shortM2));
  // Flipping the lowest bit of the last byte must also be refused, so every byte of the proof is
  // compared.
  M2[19] ^= 1;
  EXPECT_FALSE(srp.verifyServerProof(M2));
}

TEST(Srp6a, PremasterRefusesZeroBAndZeroU) {
  const auto& group = kx::crypto::srpGroup1024();
  const Bytes k = hex("7556AA045AEF2CDD07ABAF0F665C3E818913186F"), x = hex("94B7555AABE9127CC58CCF4993DB6CF84D16C124");
  const Bytes a = hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
  const Bytes u = hex("CE38B9593487DA98554ED47D70A7AE5F462EF019");
  Bytes S;
  ASSERT_TRUE(kx::crypto::srpClientPremaster(group, k, x, a, hex(kB), u, S));
  EXPECT_EQ(upper(S), kS);
  Bytes NplusOne = group.N;
  NplusOne.back() += 1;
  // N with a leading zero byte has the same numeric value, so the refusal must come from comparing
  // numbers and not raw byte strings.
  Bytes paddedN = group.N;
  paddedN.insert(paddedN.begin(), 0);
  struct Case {
    const char* what;
    Bytes B, u;
  } cases[] = {
      {"B zero", Bytes{0}, u},          {"B all-zero bytes", Bytes(128, 0), u},
      {"B equal to N", group.N, u},     {"B equal to N, padded", paddedN, u},
      {"B above N", NplusOne, u},       {"u zero", hex(kB), Bytes{0}},
      {"u all-zero bytes", hex(kB), Bytes(20, 0)},
  };
  // Every case must be refused, including all-zero byte strings of full length, which are zero in
  // value.
  for (const auto& c : cases) EXPECT_FALSE(kx::crypto::srpClientPremaster(group, k, x, a, c.B, c.u, S)) << c.what;
}

// The stage the run stopped at (0 when complete).
int runSrp(PairingPeerProcess& peer, srp_auth_session* s, Ctx& send, Ctx& receive, Bytes* stage1 = nullptr) {
  // Each failing step returns its stage number: 1, 3 and 5 when building a message fails, and 2, 4
  // and 6 when the peer gives no reply or the reply is rejected.
  auto m1 = ZWAuthHandsTool::shakeHandsSrpM1Client(s);
  if (!m1) return 1;
  if (stage1) *stage1 = *m1;
  auto r1 = peer.exchange(*m1);
  if (!r1 || !ZWAuthHandsTool::shakeHandsSrpM1Server(s, *r1)) return 2;
  auto m2 = ZWAuthHandsTool::shakeHandsSrpM2Client(s);
  if (!m2) return 3;
  auto r2 = peer.exchange(*m2);
  if (!r2 || !ZWAuthHandsTool::shakeHandsSrpM2Server(s, *r2)) return 4;
  auto m3 = ZWAuthHandsTool::shakeHandsSrpM3Client(s);
  if (!m3) return 5;
  auto r3 = peer.exchange(*m3);
  ssl_chacha_ctx *c = nullptr, *d = nullptr;
  if (!r3 || !ZWAuthHandsTool::shakeHandsSrpM3Server(s, *r3, &c, &d)) return 6;
  // The cipher states only move into the caller's holders after stage 6 succeeds, so on any
  // failure send stays empty; the failure tests check this.
  send.reset(c);
  receive.reset(d);
  return 0;
}

// Sends one short and one 1000-byte message, each encrypted in place with its 16-byte tag
// appended. The peer answers "echo:" plus the text, encrypted the same way.
void expectEncryptedEcho(PairingPeerProcess& peer, ssl_chacha_ctx* send, ssl_chacha_ctx* receive) {
  for (std::string text : {std::string("GET /info"), std::string(1000, 'z')}) {
    Bytes frame(text.begin(), text.end());
    uint8_t tag[16];
    ASSERT_EQ(ssl_chacha_encrypt(send, frame.data(), int32_t(frame.size()), tag, 16), 0);
    frame.insert(frame.end(), tag, tag + 16);
    auto reply = peer.exchange(frame);
    ASSERT_TRUE(reply);
    // A reply of 16 bytes or fewer has no body, which is treated as the receiver failing to
    // decrypt.
    ASSERT_GT(reply->size(), 16u) << "the receiver could not decrypt our message";
    Bytes body(reply->begin(), reply->end() - 16);
    ASSERT_EQ(ssl_chacha_decrypt(receive, body.data(), int32_t(body.size()), reply->data() + body.size()), 0);
    EXPECT_EQ(std::string(body.begin(), body.end()), "echo:" + text);
  }
}

// Record 0 (the header) of a stage-1 body.
Bytes headerOf(const Bytes& body) {
  // Record 0 is read as exactly 4 bytes.
  auto box = kx::pairing::parseBody(body);
  uint8_t h[4] = {};
  EXPECT_TRUE(kx::pairing::fetchRecord(box.get(), 0, h, 4));
  return Bytes(h, h + 4);
}

TEST(SrpLogin, FullHandshakesInAllThreePasswordModes) {
  struct Case {
    const char* what;
    int64_t atvInt;
    const char* screenCode;  // what the socket copies in (empty: nothing)
    const char* receiverCode;
    uint8_t modeByte;
  } cases[] = {
      {"mode 1, four-digit code", 1, "4821", "4821", 1},
      {"mode 2, empty code", 2, "", "", 2},
      {"mode 0, built-in password replaces a long code", 0, "12345678901234567890", "not-used", 0},
      {"other atvInt counts as mode 0", 7, "", "not-used", 0},
  };
  // The mode byte is the third header byte. An atvInt other than 1 or 2 falls back to mode 0,
  // where the built-in password replaces any screen code already copied in, even one 20 characters
  // long.
  for (const auto& c : cases) {
    PairingPeerProcess peer({"--variant", "srp", "--code", c.receiverCode});
    Session s(srp_auth_session_create());
    s->password_mode = c.atvInt;
    // An empty screen code is not copied, so mode 2 runs with the zero-filled password buffer,
    // which is an empty password.
    if (*c.screenCode) {
      ASSERT_TRUE(srp_auth_session_set_screen_code(s.get(), c.screenCode));
    }
    Ctx send, receive;
    Bytes stage1;
    LogCapture log;
    ASSERT_EQ(runSrp(peer, s.get(), send, receive, &stage1), 0) << c.what << ": " << log.joined();
    EXPECT_EQ(headerOf(stage1), (Bytes{0x00, 0x02, c.modeByte, 0x01})) << c.what;
    const std::string expectedPassword = c.modeByte == 0 ? kx::pairing::srpBuiltInPassword() : c.screenCode;
    EXPECT_EQ(std::string(s->password), expectedPassword) << c.what;
    EXPECT_EQ(s->session_key.size(), 40u);
    // After a complete handshake the sending and receiving states must be byte-for-byte identical.
    EXPECT_EQ(std::memcmp(send.get(), receive.get(), sizeof(ssl_chacha_ctx)), 0);
    expectEncryptedEcho(peer, send.get(), receive.get());
    EXPECT_FALSE(log.contains("failed")) << log.joined();
  }
}

TEST(SrpLogin, WrongScreenCodeIsAnM2MismatchWithoutLogText) {
  PairingPeerProcess peer({"--variant", "srp", "--code", "2222"});
  Session s(srp_auth_session_create());
  s->password_mode = 1;
  ASSERT_TRUE(srp_auth_session_set_screen_code(s.get(), "1111"));
  Ctx send, receive;
  LogCapture log;
  // A wrong screen code is only caught when the receiver's proof is checked at stage 4, and
  // nothing may be logged for it.
  EXPECT_EQ(runSrp(peer, s.get(), send, receive), 4);
  EXPECT_TRUE(log.lines().empty()) << log.joined();
  EXPECT_FALSE(send);
}

TEST(SrpLogin, ReceiverFaultsAreCaughtAtTheirStage) {
  struct Case {
    const char* fault;
    int stage;
    std::vector<const char*> logs;  // empty: nothing is logged
  } cases[] = {
      {"salt-33", 2, {"shakeHandsSrpM1Server,data parse data failed!!"}},
      {"b-equals-n", 2, {"compute_key (client) failed"}},
      {"b-zero", 2, {"compute_key (client) failed"}},
      {"m2-19", 4, {}},
      {"wrong-m2", 4, {}},
      {"confirm-ab", 6, {"auth_session_verify_m2，sig_message check failed!!", "shakeHandsSrpM3Server,data parse data failed!!"}},
      {"bad-confirm-tag", 6, {"auth_session_verify_m2,sig_message decrypt failed!!", "shakeHandsSrpM3Server,data parse data failed!!"}},
  };
  for (const auto& c : cases) {
    PairingPeerProcess peer({"--variant", "srp", "--fault", c.fault});
    Session s(srp_auth_session_create());
    Ctx send, receive;
    LogCapture log;
    // Each fault must stop the run at its stage; when the list of logs is empty, no log line may
    // appear at all.
    EXPECT_EQ(runSrp(peer, s.get(), send, receive), c.stage) << c.fault;
    for (const char* l : c.logs) EXPECT_TRUE(log.contains(l)) << c.fault << ": " << log.joined();
    if (c.logs.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.fault << ": " << log.joined();
    }
    EXPECT_FALSE(send) << c.fault;
  }
}

// If buildBody fails, an empty body is returned, and it fails parsing in the code under test.
Bytes body(std::initializer_list<kx::pairing::Record> records) {
  auto b = kx::pairing::buildBody(records);
  return b ? *b : Bytes{};
}

TEST(SrpLogin, MalformedRepliesTable) {
  const uint8_t one = 2, two = 2;
  uint8_t big[600] = {};
  // A nonzero first byte keeps B away from zero, so only the malformed record under test can cause
  // the rejection.
  big[0] = 0x05;  // a plausible B
  struct Case {
    const char* what;
    int stage;
    Bytes reply;
    const char* log;
  } cases[] = {
      {"not a box", 2, Bytes{9, 9, 9}, "shakeHandsSrpM1Server,data content check failed!!"},
      {"no type", 2, body({{2, &two, 1}, {5, big, 256}, {6, big, 16}}), "shakeHandsSrpM1Server,data get type failed!!"},
      {"no stage", 2, body({{1, &one, 1}, {5, big, 256}, {6, big, 16}}), "shakeHandsSrpM1Server,data get stage failed!!"},
      {"B of 513 bytes", 2, body({{1, &one, 1}, {2, &two, 1}, {5, big, 513}, {6, big, 16}}), "shakeHandsSrpM1Server,data parse data failed!!"},
      {"no salt", 2, body({{1, &one, 1}, {2, &two, 1}, {5, big, 256}}), "shakeHandsSrpM1Server,data parse data failed!!"},
      {"stage 4 not a box", 4, Bytes(3, 1), "shakeHandsSrpM2Server,data content check failed!!"},
      {"stage 4 M2 of 65", 4, body({{1, &one, 1}, {2, &two, 1}, {8, big, 65}}), "shakeHandsSrpM2Server,data parse data failed!!"},
      {"stage 4 no stage", 4, body({{1, &one, 1}, {8, big, 20}}), "shakeHandsSrpM2Server,data get stage failed!!"},
      {"stage 6 not a box", 6, Bytes(3, 1), "shakeHandsSrpM3Server,data content check failed!!"},
      {"stage 6 record 9 of 65", 6, body({{1, &one, 1}, {2, &two, 1}, {9, big, 65}, {10, big, 16}, {11, big, 32}}), "shakeHandsSrpM3Server,data parse data failed!!"},
      {"stage 6 no random", 6, body({{1, &one, 1}, {2, &two, 1}, {9, big, 64}, {10, big, 16}}), "shakeHandsSrpM3Server,data parse data failed!!"},
      {"stage 6 no type", 6, body({{2, &two, 1}, {9, big, 64}, {10, big, 16}, {11, big, 32}}), "shakeHandsSrpM3Server,data get type failed!!"},
  };
  // Each case gets a fresh session that has already built stage 1. A 513-byte B, a 65-byte M2 and
  // a 65-byte record 9 must be refused, as must any missing record.
  for (const auto& c : cases) {
    Session s(srp_auth_session_create());
    ASSERT_TRUE(ZWAuthHandsTool::shakeHandsSrpM1Client(s.get()));
    if (c.stage > 2) {
      // A well-formed stage 2 first, so the later checks have an SRP state.
      Bytes B(big, big + 256);
      ASSERT_TRUE(ZWAuthHandsTool::shakeHandsSrpM1Server(s.get(), body({{1, &one, 1}, {2, &two, 1}, {5, B.data(), 256}, {6, big, 16}})));
    }
    LogCapture log;
    bool ok = true;
    ssl_chacha_ctx *ctx = nullptr, *dctx = nullptr;
    if (c.stage == 2) ok = ZWAuthHandsTool::shakeHandsSrpM1Server(s.get(), c.reply);
    if (c.stage == 4) ok = ZWAuthHandsTool::shakeHandsSrpM2Server(s.get(), c.reply);
    if (c.stage == 6) ok = ZWAuthHandsTool::shakeHandsSrpM3Server(s.get(), c.reply, &ctx, &dctx);
    EXPECT_FALSE(ok) << c.what;
    // A rejected stage 6 must leave the output context pointer untouched.
    EXPECT_EQ(ctx, nullptr) << c.what;
    EXPECT_TRUE(log.contains(c.log)) << c.what << ": " << log.joined();
  }
}

TEST(SrpLogin, OutOfOrderAndMissingInputsFailCleanly) {
  Session s(srp_auth_session_create());
  EXPECT_FALSE(ZWAuthHandsTool::shakeHandsSrpM2Client(s.get())) << "no A and M1 yet";
  EXPECT_FALSE(ZWAuthHandsTool::shakeHandsSrpM3Client(s.get())) << "no session key yet";
  uint8_t out[64], tag[16];
  // An output length of 63 is below the 64 bytes required, so the call must fail.
  EXPECT_EQ(auth_session_verify_m2(s.get(), out, 63, tag, 16), 0);
  EXPECT_EQ(auth_session_verify_m3(s.get(), out, tag), 0);
  EXPECT_FALSE(ZWAuthHandsTool::shakeHandsSrpM1Client(nullptr));
  EXPECT_EQ(handle_corvex_setup_m1_response(nullptr), 0);
  // A screen code that does not fit the 63-byte buffer is refused.
  EXPECT_FALSE(srp_auth_session_set_screen_code(s.get(), std::string(64, '1')));
  // 63 bytes plus the terminating zero fills the 64-byte password buffer exactly, so this is the
  // longest code accepted; an embedded zero byte is refused.
  EXPECT_TRUE(srp_auth_session_set_screen_code(s.get(), std::string(63, '1')));
  EXPECT_FALSE(srp_auth_session_set_screen_code(s.get(), std::string("12\0" "34", 5)));
  // A failing random source leaves stage 2 without A.
  kx::pairing::setRandomSourceForTesting([](uint8_t*, size_t) { return false; });
  // Stage 1 still builds with a failing random source. The failure only shows at stage 2, where A
  // must be generated.
  ASSERT_TRUE(ZWAuthHandsTool::shakeHandsSrpM1Client(s.get()));
  const uint8_t one = 2;
  uint8_t B[256] = {5};
  LogCapture log;
  EXPECT_FALSE(ZWAuthHandsTool::shakeHandsSrpM1Server(s.get(), body({{1, &one, 1}, {2, &one, 1}, {5, B, 256}, {6, B, 16}})));
  EXPECT_TRUE(log.contains("SRP_gen_pub failed"));
  // The default random source is restored so later tests are not affected.
  kx::pairing::setRandomSourceForTesting(nullptr);
}

TEST(SrpLogin, Stage1BodyLayout) {
  Session s(srp_auth_session_create());
  s->password_mode = 1;
  ASSERT_TRUE(srp_auth_session_set_screen_code(s.get(), "4821"));
  auto m1 = ZWAuthHandsTool::shakeHandsSrpM1Client(s.get());
  ASSERT_TRUE(m1);
  Bytes expected;
  // Each record is its type, then its length, both as 32-bit little-endian values, then the value
  // itself. The records appear in the order 4, 3, 2, 1, 0.
  auto rec = [&](int32_t t, const Bytes& v) {
    for (int32_t x : {t, int32_t(v.size())})
      for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(uint32_t(x) >> (8 * i)));
    expected.insert(expected.end(), v.begin(), v.end());
  };
  std::string id = kx::pairing::srpIdentity();
  Bytes idz(id.begin(), id.end());
  idz.push_back(0);
  rec(4, idz);
  rec(3, {'p', 'i', 'n', 0});
  rec(2, {0x01});
  rec(1, {0x02});
  rec(0, {0x00, 0x02, 0x01, 0x01});
  EXPECT_EQ(*m1, expected);
  // The identity plus its terminating zero is 12 bytes.
  EXPECT_EQ(idz.size(), 12u);
}

}  // namespace

namespace {
// The session's own buffers are wiped when it goes away (checked on storage we
// own, after running the destructor in place).
TEST(SrpLogin, SecretsAreWipedOnDestruction) {
  // The destructor runs in place on storage the test owns, so the bytes can be read afterwards
  // without the memory being freed.
  alignas(srp_auth_session) unsigned char storage[sizeof(srp_auth_session)];
  auto* s = new (storage) srp_auth_session();
  ASSERT_TRUE(srp_auth_session_set_screen_code(s, "4821"));
  s->own_random.fill(0xAB);
  s->receiver_random.fill(0xCD);
  std::strcpy(s->identity, "corvex-user");
  s->~srp_auth_session();
  auto* after = reinterpret_cast<srp_auth_session*>(storage);
  for (char c : after->password) EXPECT_EQ(c, 0);
  for (char c : after->identity) EXPECT_EQ(c, 0);
  for (uint8_t b : after->own_random) EXPECT_EQ(b, 0);
  for (uint8_t b : after->receiver_random) EXPECT_EQ(b, 0);
}
}  // namespace
