/*
 * Checks the Ed25519 and X25519 primitives against fixed vectors and libsodium, then drives the
 * three handshake exchanges against a separate receiver process. runEcdh is the shared driver: it
 * builds each request, sends it through PairingPeerProcess::exchange, checks the reply and reports
 * the first stage that failed. Successful runs are confirmed by expectEncryptedEcho, which pushes
 * real frames through the two cipher states the handshake hands out. Other tests feed faulty or
 * hand-built replies to one checker at a time, compare request bodies with their byte layout, and
 * make the random source fail. Session and Ctx own the C objects, so secrets are wiped and states
 * freed on every exit, including a failed ASSERT.
 */
#include "crypto/ZWShakeHandsTool.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/digest.h"
#include "base/settings.h"
#include "crypto/curve_kit.h"
#include "crypto/handshake_body.h"
#include "crypto/pairing_random.h"
#include "testing/pairing_peer_process.h"
#include "testing/test_env.h"

namespace {

using kx::Bytes;
using kx::testing::LogCapture;
using kx::testing::PairingPeerProcess;

// A malformed hex string fails the current test through EXPECT_TRUE but still returns, so the
// caller goes on with whatever out holds.
Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(kx::hexDecode(h, out)) << h;
  return out;
}

// Lets unique_ptr release a session through pair_session_destroy, which wipes its secrets, instead
// of a plain delete.
struct SessionDeleter {
  void operator()(pair_session* s) const { pair_session_destroy(s); }
};
using Session = std::unique_ptr<pair_session, SessionDeleter>;
// ssl_chacha_cleanup wipes the state before freeing it, so a test that stops early leaves no key
// material in freed memory.
struct CtxDeleter {
  void operator()(ssl_chacha_ctx* c) const { ssl_chacha_cleanup(c); }
};
using Ctx = std::unique_ptr<ssl_chacha_ctx, CtxDeleter>;

// RFC 8032 section 7.1, tests 1-3 (and a 1023-byte message is covered by the
// libsodium cross-check below).
TEST(Ed25519, Rfc8032VectorsFromTheExpandedKey) {
  // Hex fields: seed, expected public key, message and expected signature; the empty msg of the
  // first case decodes to an empty Bytes, so a zero-length message is signed.
  struct Case {
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  // Ed25519 signing is deterministic, so each case must reproduce the exact signature, and
  // verification must succeed and then fail once the signature is altered.
  for (const auto& c : cases) {
    Bytes seed = hex(c.seed), msg = hex(c.msg);
    uint8_t expanded[64], pk[32], sig[64];
    ASSERT_TRUE(kx::crypto::ed25519KeyPairFromSeed(seed.data(), expanded, pk));
    EXPECT_EQ(kx::hexLower(pk, 32), c.pk);
    ASSERT_TRUE(kx::crypto::ed25519SignExpanded(sig, msg.data(), msg.size(), expanded, pk));
    EXPECT_EQ(kx::hexLower(sig, 64), c.sig);
    EXPECT_TRUE(kx::crypto::ed25519Verify(sig, msg.data(), msg.size(), pk));
    // Flipping one bit of byte 10, which lies in the first 32-byte half of the signature, must
    // make verification fail.
    sig[10] ^= 1;
    EXPECT_FALSE(kx::crypto::ed25519Verify(sig, msg.data(), msg.size(), pk));
  }
}

TEST(Ed25519, ExpandedKeySigningAgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  // Lengths 0 and 1023 cover the empty message and a multi-block one; 64 is exactly one SHA-512
  // block of message.
  for (size_t len : {0u, 1u, 64u, 1023u}) {
    Bytes seed = kx::randomBytes(32), msg(len);
    if (len > 0) kx::randomBytes(msg.data(), len);  // randomBytes(0) hands libsodium a null pointer
    uint8_t expanded[64], pk[32], sig[64], sodiumPk[32], sodiumSk[64], sodiumSig[64];
    ASSERT_TRUE(kx::crypto::ed25519KeyPairFromSeed(seed.data(), expanded, pk));
    // libsodium's 64-byte secret key has a different layout from the expanded key, so only the
    // public keys and the signatures are compared.
    crypto_sign_seed_keypair(sodiumPk, sodiumSk, seed.data());
    EXPECT_EQ(std::memcmp(pk, sodiumPk, 32), 0);
    ASSERT_TRUE(kx::crypto::ed25519SignExpanded(sig, msg.data(), len, expanded, pk));
    crypto_sign_detached(sodiumSig, nullptr, msg.data(), len, sodiumSk);
    EXPECT_EQ(kx::hexLower(sig, 64), kx::hexLower(sodiumSig, 64)) << len;
  }
}

// First a single scalar multiplication with a fixed expected result, then a key pair in each
// direction whose two shared secrets must be equal.
TEST(X25519, Rfc7748VectorsAndAllZeroResultRefused) {
  Bytes scalar = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  Bytes u = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  uint8_t out[32];
  ASSERT_TRUE(kx::crypto::x25519(out, scalar.data(), u.data()));
  EXPECT_EQ(kx::hexLower(out, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t alicePk[32], bobPk[32], s1[32], s2[32];
  ASSERT_TRUE(kx::crypto::x25519Base(alicePk, alice.data()));
  ASSERT_TRUE(kx::crypto::x25519Base(bobPk, bob.data()));
  EXPECT_EQ(kx::hexLower(alicePk, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(kx::hexLower(bobPk, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(kx::crypto::x25519(s1, alice.data(), bobPk));
  ASSERT_TRUE(kx::crypto::x25519(s2, bob.data(), alicePk));
  EXPECT_EQ(kx::hexLower(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(kx::hexLower(s2, 32), kx::hexLower(s1, 32));

  // Low-order points give an all-zero secret: refused.
  const char* lowOrder[] = {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"};
  for (const char* p : lowOrder) {
    Bytes point = hex(p);
    // Filling out with 0xAA first means the zero check below shows x25519 cleared the output
    // itself on refusal, not that it was already zero.
    std::memset(out, 0xAA, 32);
    EXPECT_FALSE(kx::crypto::x25519(out, alice.data(), point.data())) << p;
    uint8_t zero[32] = {};
    EXPECT_EQ(std::memcmp(out, zero, 32), 0) << "no partial secret left behind";
  }
}

// Runs the three exchanges against the peer; the stage whose check failed
// (2, 4, 6), the stage whose body could not be built (1, 3, 5) or 0.
int runEcdh(PairingPeerProcess& peer, pair_session* s, Ctx& send, Ctx& receive) {
  // A body that cannot be built is reported with its own odd stage number before anything is sent.
  auto m1 = ZWShakeHandsTool::shakeHandsEcdhM1Client(s);
  if (!m1) return 1;
  auto r1 = peer.exchange(*m1);
  // A failed exchange and a refused reply are both reported as the checking stage.
  if (!r1 || !ZWShakeHandsTool::shakeHandsEcdhM1Server(s, *r1)) return 2;
  auto m2 = ZWShakeHandsTool::shakeHandsEcdhM2Client(s);
  if (!m2) return 3;
  auto r2 = peer.exchange(*m2);
  if (!r2 || !ZWShakeHandsTool::shakeHandsEcdhM2Server(s, *r2)) return 4;
  auto m3 = ZWShakeHandsTool::shakeHandsEcdhM3Client(s);
  if (!m3) return 5;
  auto r3 = peer.exchange(*m3);
  // Both start null; shakeHandsEcdhM3Server hands nothing out on failure, so send and receive stay
  // empty unless stage 6 passes.
  ssl_chacha_ctx *c = nullptr, *d = nullptr;
  if (!r3 || !ZWShakeHandsTool::shakeHandsEcdhM3Server(s, *r3, &c, &d)) return 6;
  // Ownership moves into the Ctx holders only after every check has passed.
  send.reset(c);
  receive.reset(d);
  return 0;
}

// Both ends hold the same keys: each decrypts the other's first messages.
void expectEncryptedEcho(PairingPeerProcess& peer, ssl_chacha_ctx* send, ssl_chacha_ctx* receive) {
  // Texts of 14, 200 and 64 bytes: 200 needs ceil(200/64) = 4 keystream blocks plus the Poly1305
  // block, 64 exactly one. Because the states carry no per-message nonce, the receiver must handle
  // the three in the same order.
  for (std::string text : {std::string("hello receiver"), std::string(200, 'x'), std::string(64, 'y')}) {
    Bytes frame(text.begin(), text.end());
    uint8_t tag[16];
    // Encrypts in place; the tag is then appended so the frame travels as ciphertext followed by
    // 16 tag bytes.
    ASSERT_EQ(ssl_chacha_encrypt(send, frame.data(), int32_t(frame.size()), tag, 16), 0);
    frame.insert(frame.end(), tag, tag + 16);
    auto reply = peer.exchange(frame);
    ASSERT_TRUE(reply);
    // A reply of 16 bytes or fewer holds no ciphertext and is taken to mean the receiver refused
    // our frame.
    ASSERT_GT(reply->size(), 16u) << "the receiver could not decrypt our message";
    Bytes body(reply->begin(), reply->end() - 16);
    // The tag is the last 16 bytes of the reply, found at reply->data() + body.size().
    ASSERT_EQ(ssl_chacha_decrypt(receive, body.data(), int32_t(body.size()), reply->data() + body.size()), 0);
    // The receiver answers each frame with "echo:" and the text it decrypted, so a match proves
    // both directions share keys and positions.
    EXPECT_EQ(std::string(body.begin(), body.end()), "echo:" + text);
  }
}

// The baseline: all six stages pass, stage 4 logs its signature success, and the echo round trips
// work.
TEST(PairVerify, FullHandshakeAgainstTheReceiver) {
  PairingPeerProcess peer({"--variant", "ecdh"});
  ASSERT_TRUE(peer.running());
  Session s(pair_session_create());
  Ctx send, receive;
  LogCapture log;
  ASSERT_EQ(runEcdh(peer, s.get(), send, receive), 0) << log.joined();
  EXPECT_TRUE(log.contains("shakeHandsEcdhM2Server,data Verify signature success"));
  // The two states start identical (same key and nonce, counter 0).
  EXPECT_EQ(std::memcmp(send.get(), receive.get(), sizeof(ssl_chacha_ctx)), 0);
  expectEncryptedEcho(peer, send.get(), receive.get());
}

// The labels are read from the settings: changed on both ends, the handshake
// still agrees; changed on one end only, the keys differ.
TEST(PairVerify, LabelsComeFromTheProtocolSettings) {
  // The settings are changed in this process only; the first peer gets the same labels through
  // --set, the second keeps its defaults.
  auto& domain = kx::Settings::suite(kx::kProtocolSettingsDomain);
  ASSERT_TRUE(domain.set("pairing.receiverSignatureKeyLabel", "OTHER-RECEIVER-SIGNATURE-K"));
  ASSERT_TRUE(domain.set("pairing.sessionKeyLabel", "OTHER-SESSION-KEY-L"));
  {
    PairingPeerProcess peer({"--variant", "ecdh", "--set", "pairing.receiverSignatureKeyLabel=OTHER-RECEIVER-SIGNATURE-K",
                             "--set", "pairing.sessionKeyLabel=OTHER-SESSION-KEY-L"});
    Session s(pair_session_create());
    Ctx send, receive;
    ASSERT_EQ(runEcdh(peer, s.get(), send, receive), 0);
    expectEncryptedEcho(peer, send.get(), receive.get());
  }
  {
    PairingPeerProcess peer({"--variant", "ecdh"});
    Session s(pair_session_create());
    Ctx send, receive;
    // With differing labels the run gets through stage 2 and stops at stage 4.
    EXPECT_EQ(runEcdh(peer, s.get(), send, receive), 4);
  }
  // Removing the keys restores the defaults for later tests in the same process.
  domain.remove("pairing.receiverSignatureKeyLabel");
  domain.remove("pairing.sessionKeyLabel");
}

// The zero check on peer_random from offset 8 means only the first 8 bytes of the receiver's
// random came from the reply and the other 24 stayed zero, yet the handshake and echo still
// succeed.
TEST(PairVerify, ShortRecordIsZeroFilledAndTheHandshakeCompletes) {
  PairingPeerProcess peer({"--variant", "ecdh", "--fault", "record3-40"});
  Session s(pair_session_create());
  Ctx send, receive;
  ASSERT_EQ(runEcdh(peer, s.get(), send, receive), 0);
  uint8_t zero[24] = {};
  EXPECT_EQ(std::memcmp(s->peer_random + 8, zero, 24), 0);
  expectEncryptedEcho(peer, send.get(), receive.get());
}

// Each injected receiver fault must stop the run at its stage, with its own log line, and hand out
// no cipher state.
TEST(PairVerify, ReceiverFaultsAreCaughtAtTheirStage) {
  struct Case {
    const char* fault;
    int stage;
    const char* log;
  } cases[] = {
      {"no-type", 2, "shakeHandsEcdhM1Server,data get type failed!!"},
      {"record3-65", 2, "shakeHandsEcdhM1Server,data parse data failed!!"},
      {"swap-signature-order", 4, "shakeHandsEcdhM2Server,data Verify signature failed"},
      {"low-order-point", 4, "shakeHandsEcdhM2Server,data Verify signature failed"},
      {"wrong-echo", 6, "shakeHandsEcdhM3Server,data salt parse Verify failed!!"},
  };
  for (const auto& c : cases) {
    PairingPeerProcess peer({"--variant", "ecdh", "--fault", c.fault});
    Session s(pair_session_create());
    Ctx send, receive;
    LogCapture log;
    EXPECT_EQ(runEcdh(peer, s.get(), send, receive), c.stage) << c.fault;
    EXPECT_TRUE(log.contains(c.log)) << c.fault << ": " << log.joined();
    EXPECT_FALSE(send) << c.fault;
    EXPECT_FALSE(receive) << c.fault;
    // The session starts zeroed, so an unchanged all-zero shared_secret shows the refused X25519
    // result was never stored.
    if (std::string(c.fault) == "low-order-point") {
      uint8_t zero[32] = {};
      EXPECT_EQ(std::memcmp(s->shared_secret, zero, 32), 0) << "the all-zero secret is refused, not used";
    }
  }
}

// Builds a reply body from records; when buildBody refuses, an empty Bytes is returned instead.
Bytes body(std::initializer_list<kx::pairing::Record> records) {
  auto b = kx::pairing::buildBody(records);
  return b ? *b : Bytes{};
}

// one and two are one-byte values for records 1 and 2; big supplies zero bytes for any record
// length up to 97.
TEST(PairVerify, MalformedRepliesTable) {
  const uint8_t one = 1, two = 2;
  uint8_t big[97] = {};
  struct Case {
    const char* what;
    int stage;
    Bytes reply;
    const char* log;
  } cases[] = {
      {"not a box", 2, Bytes{1, 2, 3}, "shakeHandsEcdhM1Server,data content check failed!!"},
      {"no stage", 2, body({{1, &one, 1}, {3, big, 64}}), "shakeHandsEcdhM1Server,data get stage failed!!"},
      {"two-byte type", 2, body({{1, big, 2}, {2, &two, 1}, {3, big, 64}}), "shakeHandsEcdhM1Server,data get type failed!!"},
      {"no record 3", 2, body({{1, &one, 1}, {2, &two, 1}}), "shakeHandsEcdhM1Server,data parse data failed!!"},
      {"stage 4 not a box", 4, Bytes(7, 0), "shakeHandsEcdhM2Server,data content check failed!!"},
      {"stage 4 record 4 of 97", 4, body({{1, &one, 1}, {2, &two, 1}, {4, big, 97}}), "shakeHandsEcdhM2Server,data parse data failed!!"},
      {"stage 4 no type", 4, body({{2, &two, 1}, {4, big, 96}}), "shakeHandsEcdhM2Server,data get type failed!!"},
      {"stage 6 record 5 of 33", 6, body({{1, &one, 1}, {2, &two, 1}, {5, big, 33}}), "shakeHandsEcdhM3Server,data parse data failed!!"},
      {"stage 6 no stage", 6, body({{1, &one, 1}, {5, big, 32}}), "shakeHandsEcdhM3Server,data get stage failed!!"},
      {"stage 6 empty", 6, Bytes{}, "shakeHandsEcdhM3Server,data get type failed!!"},
  };
  for (const auto& c : cases) {
    Session s(pair_session_create());
    // Both client builders run first so the session holds its own keys and random, as the checkers
    // require.
    ASSERT_TRUE(ZWShakeHandsTool::shakeHandsEcdhM1Client(s.get()));
    ASSERT_TRUE(ZWShakeHandsTool::shakeHandsEcdhM2Client(s.get()));
    LogCapture log;
    bool ok = true;
    ssl_chacha_ctx *ctx = nullptr, *dctx = nullptr;
    if (c.stage == 2) ok = ZWShakeHandsTool::shakeHandsEcdhM1Server(s.get(), c.reply);
    if (c.stage == 4) ok = ZWShakeHandsTool::shakeHandsEcdhM2Server(s.get(), c.reply);
    if (c.stage == 6) ok = ZWShakeHandsTool::shakeHandsEcdhM3Server(s.get(), c.reply, &ctx, &dctx);
    EXPECT_FALSE(ok) << c.what;
    // ctx must stay null on every refused reply, including those that fail before stage 6.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.contains(c.log)) << c.what << ": " << log.joined();
  }
  Session s(pair_session_create());
  // A null session, and at stage 6 null output pointers, are refused instead of dereferenced.
  EXPECT_FALSE(ZWShakeHandsTool::shakeHandsEcdhM1Server(nullptr, Bytes{}));
  EXPECT_FALSE(ZWShakeHandsTool::shakeHandsEcdhM3Server(s.get(), Bytes{}, nullptr, nullptr));
}

// rec writes a record as a 4-byte little-endian type, a 4-byte little-endian length, then the
// value; records come in descending type order.
TEST(PairVerify, RequestBodiesHaveTheWireLayout) {
  Session s(pair_session_create());
  auto m1 = ZWShakeHandsTool::shakeHandsEcdhM1Client(s.get());
  ASSERT_TRUE(m1);
  Bytes expected;
  auto rec = [&](int32_t t, const Bytes& v) {
    for (int32_t x : {t, int32_t(v.size())})
      for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(uint32_t(x) >> (8 * i)));
    expected.insert(expected.end(), v.begin(), v.end());
  };
  // Record 3 of the first request is the Ed25519 public key followed by the 32-byte random.
  Bytes keyRandom(s->own_sign_pk, s->own_sign_pk + 32);
  keyRandom.insert(keyRandom.end(), s->own_random, s->own_random + 32);
  rec(3, keyRandom);
  rec(2, {0x01});
  rec(1, {0x01});
  rec(0, {0x00, 0x01, 0x00, 0x01});
  EXPECT_EQ(*m1, expected);

  auto m2 = ZWShakeHandsTool::shakeHandsEcdhM2Client(s.get());
  ASSERT_TRUE(m2);
  expected.clear();
  // Record 4 of the second request is the X25519 public key followed by the Ed25519 public key.
  Bytes keys(s->own_ecdh_pk, s->own_ecdh_pk + 32);
  keys.insert(keys.end(), s->own_sign_pk, s->own_sign_pk + 32);
  rec(4, keys);
  rec(2, {0x03});
  rec(1, {0x01});
  EXPECT_EQ(*m2, expected);
  // 64 value bytes plus 8 header bytes for record 4, and 8 + 1 for each one-byte record: 90 in
  // total.
  EXPECT_EQ(m2->size(), 64u + 8 + 9 + 9);
}

TEST(PairVerify, FailingRandomSourceYieldsNoBody) {
  // With every random draw failing, neither builder may produce a body.
  kx::pairing::setRandomSourceForTesting([](uint8_t*, size_t) { return false; });
  Session s(pair_session_create());
  EXPECT_FALSE(ZWShakeHandsTool::shakeHandsEcdhM1Client(s.get()));
  EXPECT_FALSE(ZWShakeHandsTool::shakeHandsEcdhM2Client(s.get()));
  // Passing nullptr puts the normal random source back for the following checks and tests.
  kx::pairing::setRandomSourceForTesting(nullptr);
  EXPECT_FALSE(ZWShakeHandsTool::shakeHandsEcdhM1Client(nullptr));
  EXPECT_FALSE(ZWShakeHandsTool::shakeHandsEcdhM3Client(nullptr));
  EXPECT_EQ(handle_pair_setup(nullptr), 0);
  EXPECT_EQ(pair_session_get_signature(s.get(), nullptr), 0);
}

// Two sessions built side by side must not share an Ed25519 key, a random or an X25519 key.
TEST(PairVerify, TwoConnectionsUseFreshKeysAndRandoms) {
  Session a(pair_session_create()), b(pair_session_create());
  ASSERT_TRUE(ZWShakeHandsTool::shakeHandsEcdhM1Client(a.get()));
  ASSERT_TRUE(ZWShakeHandsTool::shakeHandsEcdhM1Client(b.get()));
  ASSERT_TRUE(ZWShakeHandsTool::shakeHandsEcdhM2Client(a.get()));
  ASSERT_TRUE(ZWShakeHandsTool::shakeHandsEcdhM2Client(b.get()));
  EXPECT_NE(std::memcmp(a->own_sign_pk, b->own_sign_pk, 32), 0);
  EXPECT_NE(std::memcmp(a->own_random, b->own_random, 32), 0);
  EXPECT_NE(std::memcmp(a->own_ecdh_pk, b->own_ecdh_pk, 32), 0);
}

}  // namespace
