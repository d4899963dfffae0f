/*
 * Checks the crypto layer against fixed byte vectors, libsodium and its own reference models. It
 * covers the session cipher (ChaCha20 with a Poly1305 tag), the SHA-512, MD5 and SHA-1 key
 * helpers, AES-CBC chaining, and the pairing settings defaults. The session cipher tests work
 * through a ssl_chacha_ctx: its 16 state words are read and set directly to steer the 64-bit
 * counter, and its block field keeps the last keystream block produced. Most tests build a fresh
 * context through setup, and the unique_ptr deleter passes it to ssl_chacha_cleanup when it goes
 * out of scope.
 */
#include "crypto/ZWSslWrapperTool.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/settings.h"
#include "crypto/chacha20_core.h"
#include "crypto/pairing_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes a hex literal and records a test failure if it is malformed, still returning whatever
// was decoded.
Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(kx::hexDecode(h, out)) << h;
  return out;
}
std::string hexOf(const uint8_t* p, size_t n) { return kx::hexLower(p, n); }
std::string hexOf(const Bytes& b) { return kx::hexLower(b); }

// Joins state words 13 (high) and 12 (low) into the 64-bit block counter, so a counter of 2^32
// reads back as word 13 = 1 and word 12 = 0.
uint64_t counterOf(const ssl_chacha_ctx* c) { return (uint64_t(c->state[13]) << 32) | c->state[12]; }

struct CtxDeleter {
  void operator()(ssl_chacha_ctx* c) const { ssl_chacha_cleanup(c); }
};
using Ctx = std::unique_ptr<ssl_chacha_ctx, CtxDeleter>;
// Returns null for key lengths other than 16 or 32, or for a null key, as the sixteen-byte-key
// test shows; tests that go on to dereference the context assert it first.
Ctx setup(const Bytes& key, const Bytes& nonce) {
  return Ctx(ssl_chacha_setup(key.data(), static_cast<int>(key.size()), nonce.data()));
}

// Keystream vectors of the original ChaCha20 (8-byte nonce, counter from 0).
struct KeystreamCase {
  const char* key;
  const char* nonce;
  const char* keystream;
};
// Each case XORs zeros with the keystream, so the output bytes are the keystream itself; the last
// case spans several blocks.
const KeystreamCase kKeystream[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f4"
     "1518a11cc387b669b2ee6586"},
    {"0000000000000000000000000000000000000000000000000000000000000001", "0000000000000000",
     "4540f05a9f1fb296d7736e7b208e3c96eb4fe1834688d2604f450952ed432d41bbe2a0b6ea7566d2a5d1e7e20d42af2c53d792b1"
     "c43fea817e9ad275ae546963"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "0000000000000001",
     "de9cba7bf3d69ef5e786dc63973f653a0b49e015adbff7134fcb7df137821031e85a050278a7084527214f73efc7fa5b5277062e"
     "b7a0433e445f41e31afab757"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "0100000000000000",
     "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32111e4caf237ee53ca8ad6426194a88545ddc497a"
     "0b466e7d6bbdb0041b2f586b"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0001020304050607",
     "f798a189f195e66982105ffb640bb7757f579da31602fc93ec01ac56f85ac3c134a4547b733b46413042c9440049176905d3be59"
     "ea1c53f15916155c2be8241a38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd9a5acb1cc118be56"
     "3eb9b3a4a472f82e09a7e778492b562ef7130e88dfe031c79db9d4f7c7a899151b9a475032b63fc385245fe054e3dd5a97a5f576"
     "fe064025d3ce042c566ab2c507b138db853e3d6959660996546cc9c4a6eafdc777c040d70eaf46f76dad3979e5c5360c3317166a"
     "1c894c94a371876a94df7628fe4eaaf2ccb27d5aaae0ad7ad0f9d4b6ad3b54098746d4524d38407a6deb3ab78fab78c9"},
};

TEST(ChaCha20, OwnCoreMatchesPublishedKeystreams) {
  for (const auto& c : kKeystream) {
    Ctx ctx = setup(hex(c.key), hex(c.nonce));
    ASSERT_TRUE(ctx);
    Bytes expected = hex(c.keystream);
    Bytes out(expected.size(), 0);
    uint32_t last[16];
    // The buffer is all zero, so XOR leaves exactly the keystream bytes in out.
    kx::crypto::chacha20XorOwn(ctx->state, last, out.data(), out.size());
    EXPECT_EQ(hexOf(out), c.keystream) << c.key << " / " << c.nonce;
    // One block per started 64 bytes: 64 bytes leave the counter at 1 and 65 bytes leave it at 2,
    // because a partial last block still uses up a whole block.
    EXPECT_EQ(counterOf(ctx.get()), (expected.size() + 63) / 64);
  }
}

// The session cipher's first block of a message is the Poly1305 key; the
// ciphertext of zeros is the keystream from the second block on.
TEST(ChaCha20, SessionCipherUsesBlockZeroForTagAndTheRestForText) {
  const auto& c = kKeystream[4];
  Bytes ks = hex(c.keystream);
  Ctx ctx = setup(hex(c.key), hex(c.nonce));
  Bytes msg(192, 0);
  uint8_t tag[16];
  // 192 zero bytes need blocks 1 to 3 for the text, after block 0 has been spent on the Poly1305
  // key, so the ciphertext must equal keystream bytes 64 to 255.
  ASSERT_EQ(ssl_chacha_encrypt(ctx.get(), msg.data(), 192, tag, sizeof tag), 0);
  EXPECT_EQ(hexOf(msg), hexOf(ks.data() + 64, 192));
  uint8_t expectTag[16];
  Bytes zeros(192, 0);
  // The tag is computed over the 192 zero bytes, which are the plaintext, with the first 32 bytes
  // of block 0 as the one-time key.
  crypto_onetimeauth_poly1305(expectTag, zeros.data(), zeros.size(), ks.data());
  EXPECT_EQ(hexOf(tag, 16), hexOf(expectTag, 16));
  // The state keeps the last block it made: block 3 of the stream.
  uint8_t lastBlock[64];
  std::memcpy(lastBlock, ctx->block, 64);  // little-endian host
  EXPECT_EQ(hexOf(lastBlock, 64), hexOf(ks.data() + 192, 64));
}

TEST(ChaCha20, OwnCoreAgreesWithLibsodiumOverManyBlocksAndCounterCarries) {
  ASSERT_GE(sodium_init(), 0);
  // The starts cover counter 0, a start just below 2^32 that carries from word 12 into word 13
  // within the run, and starts already above 2^32.
  const uint64_t starts[] = {0, 1, 0xFFFFFFF0ull, 0x00000001FFFFFFFFull, 0x123456789ull};
  for (uint64_t start : starts) {
    Bytes key = kx::randomBytes(32), nonce = kx::randomBytes(8);
    Ctx ctx = setup(key, nonce);
    ctx->state[12] = uint32_t(start);
    ctx->state[13] = uint32_t(start >> 32);
    // 1000 full blocks plus 17 bytes use 1001 blocks, so the counter must end at start + 1001.
    const size_t n = 1000 * 64 + 17;
    Bytes ours(n), theirs(n);
    // A non-zero pattern, so the check compares XOR results and not only raw keystream.
    for (size_t i = 0; i < n; ++i) ours[i] = theirs[i] = uint8_t(i * 7);
    uint32_t last[16];
    kx::crypto::chacha20XorOwn(ctx->state, last, ours.data(), n);
    // libsodium takes the same 8-byte nonce and the 64-bit start counter, so both sides begin at
    // the same block.
    crypto_stream_chacha20_xor_ic(theirs.data(), theirs.data(), n, nonce.data(), start, key.data());
    EXPECT_EQ(ours, theirs) << "start " << start;
    EXPECT_EQ(counterOf(ctx.get()), start + 1001);
  }
}

// Reference model of one message built from the own core only.
Bytes referenceEncrypt(ssl_chacha_ctx copy, Bytes msg, uint8_t tag[16]) {
  uint32_t block[16];
  kx::crypto::chacha20Block(copy.state, block);
  kx::crypto::chacha20Increment(copy.state);
  crypto_onetimeauth_poly1305(tag, msg.data(), msg.size(), reinterpret_cast<uint8_t*>(block));
  // Passing block as lastBlock overwrites the Poly1305 key block, which the tag has already used.
  kx::crypto::chacha20XorOwn(copy.state, block, msg.data(), msg.size());
  return msg;
}

TEST(ChaCha20, SessionCipherMatchesOwnCoreModelOnManyLengths) {
  Ctx ctx = setup(kx::randomBytes(32), kx::randomBytes(8));
  // The lengths sit around the 64-byte block edges, plus one long message above 65536 bytes.
  for (size_t n : {1u, 15u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 4096u, 65536u + 3u}) {
    Bytes msg = kx::randomBytes(n);
    uint8_t refTag[16], tag[16];
    // The model copies the live state before each message, and the real call then advances that
    // state, so both stay in step from one length to the next.
    Bytes expected = referenceEncrypt(*ctx, msg, refTag);
    ASSERT_EQ(ssl_chacha_encrypt(ctx.get(), msg.data(), int32_t(n), tag, 16), 0);
    EXPECT_EQ(msg, expected) << n;
    EXPECT_EQ(hexOf(tag, 16), hexOf(refTag, 16)) << n;
  }
}

TEST(ChaCha20, CounterCarriesIntoNonceWordsAtTheEndOfItsRange) {
  // Read as little-endian words, this nonce puts 0xFFFFFFFF in word 14 and 1 in word 15, so a
  // counter carry wraps word 14 to 0 and raises word 15 to 2.
  Bytes key = kx::randomBytes(32), nonce = hex("ffffffff01000000");
  Ctx ctx = setup(key, nonce);
  ctx->state[12] = ctx->state[13] = 0xFFFFFFFF;  // last counter value before the carry
  Bytes msg(256, 0);
  uint8_t tag[16];
  ASSERT_EQ(ssl_chacha_encrypt(ctx.get(), msg.data(), 256, tag, 16), 0);
  // Poly key used counter 2^64-1; the text then runs on with counter 0 and the
  // nonce plus one (word 14 wraps, word 15 takes the carry).
  Bytes nextNonce = hex("0000000002000000");
  Bytes expected(256, 0);
  crypto_stream_chacha20_xor_ic(expected.data(), expected.data(), 256, nextNonce.data(), 0, key.data());
  EXPECT_EQ(msg, expected);
  EXPECT_EQ(ctx->state[14], 0u);
  EXPECT_EQ(ctx->state[15], 2u);
  // The text used counters 0 to 3 of the new nonce, so the next block is 4.
  EXPECT_EQ(counterOf(ctx.get()), 4u);

  // The wrap inside a message's text: two blocks before it, two after.
  Ctx mid = setup(key, nonce);
  // Counter 2^64-3 goes to the Poly1305 key, 2^64-2 and 2^64-1 to the first 128 bytes of text, and
  // 0 and 1 under the carried nonce to the last 128.
  mid->state[12] = 0xFFFFFFFD;
  mid->state[13] = 0xFFFFFFFF;
  Bytes text(256, 0);
  ASSERT_EQ(ssl_chacha_encrypt(mid.get(), text.data(), 256, tag, 16), 0);
  Bytes before(128, 0), after(128, 0);
  crypto_stream_chacha20_xor_ic(before.data(), before.data(), 128, nonce.data(), UINT64_MAX - 1, key.data());
  crypto_stream_chacha20_xor_ic(after.data(), after.data(), 128, nextNonce.data(), 0, key.data());
  before.insert(before.end(), after.begin(), after.end());
  EXPECT_EQ(text, before);
  // After those four text blocks the next counter is 2.
  EXPECT_EQ(counterOf(mid.get()), 2u);
}

TEST(ChaCha20, SixteenByteKeyFillsBothKeyHalvesWithTheOtherConstant) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  Ctx ctx = setup(key, hex("0102030405060708"));
  ASSERT_TRUE(ctx);
  // With a 16-byte key the state opens with the 16-byte constant and repeats the key in words 4-7
  // and 8-11.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx->state), 16), "expand 16-byte k");
  EXPECT_EQ(std::memcmp(&ctx->state[4], key.data(), 16), 0);
  EXPECT_EQ(std::memcmp(&ctx->state[8], key.data(), 16), 0);
  Ctx ctx32 = setup(kx::randomBytes(32), hex("0102030405060708"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx32->state), 16), "expand 32-byte k");
  // Round trip through the own-core path.
  Ctx dec = setup(key, hex("0102030405060708"));
  Bytes msg = kx::randomBytes(300), copy = msg;
  uint8_t tag[16];
  ASSERT_EQ(ssl_chacha_encrypt(ctx.get(), msg.data(), 300, tag, 16), 0);
  EXPECT_NE(msg, copy);
  ASSERT_EQ(ssl_chacha_decrypt(dec.get(), msg.data(), 300, tag), 0);
  EXPECT_EQ(msg, copy);
  const uint8_t k24[24] = {};
  // Only 16- and 32-byte keys are accepted; a 24-byte key or a null key gives no context.
  EXPECT_EQ(ssl_chacha_setup(k24, 24, k24), nullptr);
  EXPECT_EQ(ssl_chacha_setup(nullptr, 32, k24), nullptr);
}

TEST(ChaCha20, BlockAccountingPerMessage) {
  struct Case {
    int32_t len;
    uint64_t blocks;
  } cases[] = {{1, 2}, {63, 2}, {64, 2}, {65, 3}, {128, 3}, {129, 4}, {1024, 17}, {1025, 18}};
  for (const auto& c : cases) {
    Ctx enc = setup(kx::randomBytes(32), kx::randomBytes(8));
    Bytes msg(size_t(c.len), 0xAB);
    uint8_t tag[16];
    ASSERT_EQ(ssl_chacha_encrypt(enc.get(), msg.data(), c.len, tag, 16), 0);
    EXPECT_EQ(counterOf(enc.get()), c.blocks) << c.len;
  }
}

// Each invalid argument must return -1 without touching the context or the message buffer.
TEST(ChaCha20, RefusedCallsChangeNothing) {
  Ctx ctx = setup(kx::randomBytes(32), kx::randomBytes(8));
  uint8_t msg[32] = {1, 2, 3};
  uint8_t tag[16] = {};
  struct Case {
    const char* what;
    ssl_chacha_ctx* ctx;
    uint8_t* buf;
    int32_t len;
    uint8_t* tag;
    uint32_t cap;
  } cases[] = {
      {"no state", nullptr, msg, 32, tag, 16}, {"no buffer", ctx.get(), nullptr, 32, tag, 16},
      {"length 0", ctx.get(), msg, 0, tag, 16}, {"negative length", ctx.get(), msg, -5, tag, 16},
      {"tag capacity 15", ctx.get(), msg, 32, tag, 15}, {"no tag", ctx.get(), msg, 32, nullptr, 16},
  };
  for (const auto& c : cases) {
    // A whole-struct snapshot, so a change to any state word or to the kept block shows up in the
    // comparison.
    ssl_chacha_ctx before = *ctx;
    uint8_t msgBefore[32];
    std::memcpy(msgBefore, msg, 32);
    EXPECT_EQ(ssl_chacha_encrypt(c.ctx, c.buf, c.len, c.tag, c.cap), -1) << c.what;
    // The same arguments are refused by decryption (it has no tag capacity).
    if (c.cap == 16) {
      EXPECT_EQ(ssl_chacha_decrypt(c.ctx, c.buf, c.len, c.tag), -1) << c.what;
    }
    EXPECT_EQ(std::memcmp(&before, ctx.get(), sizeof before), 0) << c.what;
    EXPECT_EQ(std::memcmp(msgBefore, msg, 32), 0) << c.what;
  }
}

TEST(ChaCha20, WrongTagStillDecryptsAndAdvances) {
  // Only the first 8 of these 32 nonce bytes reach the state.
  Bytes key = kx::randomBytes(32), nonce = kx::randomBytes(32);
  Ctx enc = setup(key, nonce), dec = setup(key, nonce);
  Bytes first = kx::randomBytes(100), second = kx::randomBytes(70);
  Bytes c1 = first, c2 = second;
  uint8_t t1[16], t2[16];
  ASSERT_EQ(ssl_chacha_encrypt(enc.get(), c1.data(), 100, t1, 16), 0);
  ASSERT_EQ(ssl_chacha_encrypt(enc.get(), c2.data(), 70, t2, 16), 0);
  // Flipping a bit in the first and in the last tag byte checks that every tag byte is compared.
  for (int i : {0, 15}) {
    Ctx d = setup(key, nonce);
    Bytes b1 = c1, b2 = c2;
    uint8_t bad[16];
    std::memcpy(bad, t1, 16);
    bad[i] ^= 0x01;
    EXPECT_EQ(ssl_chacha_decrypt(d.get(), b1.data(), 100, bad), -1);
    EXPECT_EQ(b1, first);
    // The same context then checks the second message's tag correctly, which needs it to have
    // moved past all the blocks of the first message.
    EXPECT_EQ(ssl_chacha_decrypt(d.get(), b2.data(), 70, t2), 0);
    EXPECT_EQ(b2, second);
  }
  // A changed ciphertext byte is caught too (the tag covers the plaintext).
  Bytes b1 = c1;
  b1[50] ^= 0x80;
  EXPECT_EQ(ssl_chacha_decrypt(dec.get(), b1.data(), 100, t1), -1);
}

TEST(ChaCha20, FreshSendingAndReceivingStatesStartIdentical) {
  Bytes key = kx::randomBytes(32), nonce = kx::randomBytes(32);
  Ctx a = setup(key, nonce), b = setup(key, nonce);
  // Two setups from the same key and nonce give byte-identical contexts, so a sender and a
  // receiver built this way share one keystream.
  EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(ssl_chacha_ctx)), 0);
  uint8_t m1[64] = {}, m2[64] = {}, t1[16], t2[16];
  ASSERT_EQ(ssl_chacha_encrypt(a.get(), m1, 64, t1, 16), 0);
  ASSERT_EQ(ssl_chacha_encrypt(b.get(), m2, 64, t2, 16), 0);
  EXPECT_EQ(std::memcmp(m1, m2, 64), 0);
  EXPECT_EQ(std::memcmp(a->block, b->block, 64), 0);
  // Only the first 8 nonce bytes count.
  Bytes other = nonce;
  other[20] ^= 1;
  Ctx c = setup(key, other);
  // The temporary context lives until the end of the full expression, so its state is still valid
  // while memcmp reads it.
  EXPECT_EQ(std::memcmp(c->state, setup(key, nonce)->state, 64), 0);
}

TEST(Poly1305, Rfc8439Section252) {
  ASSERT_GE(sodium_init(), 0);
  Bytes key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  std::string msg = "Cryptographic Forum Research Group";
  uint8_t tag[16];
  crypto_onetimeauth_poly1305(tag, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), key.data());
  EXPECT_EQ(hexOf(tag, 16), "a8061dc1305136c6c22b8baf0c0127a9");
}

TEST(KeyHelpers, Sha512ConcatenationsFips180) {
  // FIPS 180-2 "abc" split across the two inputs in both helpers' orders.
  const char* abc512 =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
      "643ce80e2a9ac94fa54ca49f";
  uint8_t out[64];
  // hdkf_sha512 hashes its first input followed by its second, so "ab" then "c" must give the
  // digest of "abc".
  ASSERT_EQ(hdkf_sha512(reinterpret_cast<const uint8_t*>("ab"), 2, reinterpret_cast<const uint8_t*>("c"), 1, out, 64), 1);
  EXPECT_EQ(hexOf(out, 64), abc512);
  // derive_shared_key hashes its second input first: "c" and "ab" again give the digest of "abc",
  // cut to the first 32 bytes.
  ASSERT_EQ(derive_shared_key(reinterpret_cast<const uint8_t*>("c"), 1, reinterpret_cast<const uint8_t*>("ab"), 2, out, 32), 1);
  EXPECT_EQ(hexOf(out, 32), std::string(abc512).substr(0, 64));
  // Two-block message of FIPS 180-2.
  std::string m = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  // Splitting at byte 50 makes the two inputs meet inside the first 128-byte SHA-512 block of this
  // 112-byte message.
  ASSERT_EQ(hdkf_sha512(reinterpret_cast<const uint8_t*>(m.data()), 50, reinterpret_cast<const uint8_t*>(m.data() + 50),
                        int(m.size() - 50), out, 64), 1);
  EXPECT_EQ(hexOf(out, 64),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6d"
            "d26545e96e55b874be909");
  auto sha1 = kx::sha1("abc", 3);
  EXPECT_EQ(kx::hexLower(sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string m1 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(kx::hexLower(kx::sha1(m1.data(), m1.size())), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(KeyHelpers, Sha512ArgumentChecks) {
  const uint8_t a[4] = {1, 2, 3, 4};
  uint8_t out[65];
  struct Case {
    const char* what;
    const uint8_t* first;
    int firstLen;
    const uint8_t* second;
    int secondLen;
    uint8_t* out;
    int outLen;
    int expect;
  } cases[] = {
      {"out 64", a, 4, a, 4, out, 64, 1},       {"out 65", a, 4, a, 4, out, 65, 0},
      {"out 0", a, 4, a, 4, out, 0, 1},         {"empty inputs", a, 0, a, 0, out, 64, 1},
      {"no first", nullptr, 4, a, 4, out, 32, 0}, {"no second", a, 4, nullptr, 4, out, 32, 0},
      {"no out", a, 4, a, 4, nullptr, 32, 0},   {"negative first", a, -1, a, 4, out, 32, 0},
      {"negative second", a, 4, a, -1, out, 32, 0}, {"negative out", a, 4, a, 4, out, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hdkf_sha512(c.first, c.firstLen, c.second, c.secondLen, c.out, c.outLen), c.expect) << c.what;
    // The same case is given to derive_shared_key with its inputs swapped, so both helpers must
    // follow the same argument rules.
    EXPECT_EQ(derive_shared_key(c.second, c.secondLen, c.first, c.firstLen, c.out, c.outLen), c.expect) << c.what;
  }
  // Not HKDF: the two helpers differ only in the order of their inputs.
  uint8_t x[32], y[32];
  ASSERT_EQ(hdkf_sha512(a, 1, a + 1, 3, x, 32), 1);
  ASSERT_EQ(derive_shared_key(a + 1, 3, a, 1, y, 32), 1);
  EXPECT_EQ(std::memcmp(x, y, 32), 0);
}

TEST(KeyHelpers, KeyFrameKeyIsMaskedMd5) {
  // The mask comes from the settings, which read a private empty folder during tests, so this is
  // the default mask.
  const uint8_t mask = kx::pairing::keyFrameMaskByte();
  auto md5abc = hex("900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
  uint8_t out[16];
  ASSERT_EQ(generate_hash_key(out, 16, reinterpret_cast<const uint8_t*>("abc"), 3), 1);
  // Each output byte is the MD5 byte XOR the one mask byte.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], md5abc[i] ^ mask);
  // The output must be exactly 16 bytes, the input must be non-empty, and both pointers must be
  // non-null.
  EXPECT_EQ(generate_hash_key(out, 15, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
  EXPECT_EQ(generate_hash_key(out, 16, reinterpret_cast<const uint8_t*>("abc"), 0), 0);
  EXPECT_EQ(generate_hash_key(out, 16, nullptr, 3), 0);
  EXPECT_EQ(generate_hash_key(nullptr, 16, reinterpret_cast<const uint8_t*>("abc"), 3), 0);

  const std::string agent = kZWCorvexClientAgent();
  const std::string ivText = "1718000000.123";
  uint8_t key[16], iv[16];
  // The first input becomes the IV and the second the key: key = masked MD5 of the agent, IV =
  // masked MD5 of the IV text.
  ASSERT_EQ(icrypt_get_key_iv(reinterpret_cast<const uint8_t*>(ivText.data()), int(ivText.size()),
                              reinterpret_cast<const uint8_t*>(agent.data()), int(agent.size()), key, 16, iv, 16), 1);
  auto k = kx::md5(agent), v = kx::md5(ivText);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(key[i], k[i] ^ mask);
    EXPECT_EQ(iv[i], v[i] ^ mask);
  }
  // One failing half writes neither output.
  for (bool emptyKey : {true, false}) {
    uint8_t k2[16], v2[16];
    // 0xEE fills both outputs, so any write by a failing call would show.
    std::memset(k2, 0xEE, 16);
    std::memset(v2, 0xEE, 16);
    EXPECT_EQ(icrypt_get_key_iv(reinterpret_cast<const uint8_t*>(ivText.data()), emptyKey ? int(ivText.size()) : 0,
                                reinterpret_cast<const uint8_t*>(agent.data()), emptyKey ? 0 : int(agent.size()), k2, 16,
                                v2, 16), 0);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(k2[i], 0xEE);
      EXPECT_EQ(v2[i], 0xEE);
    }
  }
}

TEST(KeyHelpers, MaskByteFollowsTheSetting) {
  // With the mask set to 0x01, the first output byte is MD5("abc")[0] = 0x90 XOR 0x01.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("keyFrame.maskByte", 0x01);
  uint8_t out[16];
  ASSERT_EQ(generate_hash_key(out, 16, reinterpret_cast<const uint8_t*>("abc"), 3), 1);
  EXPECT_EQ(out[0], 0x90 ^ 0x01);
  // The setting is removed so that later tests see the default mask again.
  kx::Settings::suite(kx::kProtocolSettingsDomain).remove("keyFrame.maskByte");
}

TEST(AesCbc, NistSp80038aF21AndChaining) {
  Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
      "ad2b417be66c3710");
  const std::string cipher =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac"
      "09120eca307586e1a7";
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  ASSERT_EQ(mbedtls_aes_setkey_enc(&aes, key.data(), 128), 0);
  Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  Bytes out(64);
  // zw_aes_crypt_cbc returns 1 on success, updates the IV in place, and takes a key pointer beside
  // the already keyed context.
  ASSERT_EQ(zw_aes_crypt_cbc(&aes, key.data(), iv.data(), plain.data(), 64, out.data()), 1);
  EXPECT_EQ(hexOf(out), cipher);

  // 48 bytes: three blocks, the IV is then the third ciphertext block.
  iv = hex("000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(zw_aes_crypt_cbc(&aes, key.data(), iv.data(), plain.data(), 48, out.data()), 1);
  EXPECT_EQ(hexOf(out.data(), 48), cipher.substr(0, 96));
  // After 48 bytes the IV holds the third ciphertext block, which is hex characters 64 to 95 of
  // the expected output.
  EXPECT_EQ(hexOf(iv), cipher.substr(64, 32));
  // The next call continues the chain, in place.
  Bytes last(plain.begin() + 48, plain.end());
  // Passing the updated IV and the same buffer as input and output continues the chain in place,
  // giving the fourth block.
  ASSERT_EQ(zw_aes_crypt_cbc(&aes, key.data(), iv.data(), last.data(), 16, last.data()), 1);
  EXPECT_EQ(hexOf(last), cipher.substr(96));

  iv = hex("000102030405060708090a0b0c0d0e0f");
  Bytes before = out;
  // 40 bytes is not a whole number of 16-byte blocks, so the call returns 0 and leaves both the
  // output and the IV unchanged.
  EXPECT_EQ(zw_aes_crypt_cbc(&aes, key.data(), iv.data(), plain.data(), 40, out.data()), 0);
  EXPECT_EQ(out, before);
  EXPECT_EQ(hexOf(iv), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(zw_aes_crypt_cbc(&aes, nullptr, iv.data(), plain.data(), 16, out.data()), 0);
  EXPECT_EQ(zw_aes_crypt_cbc(&aes, key.data(), nullptr, plain.data(), 16, out.data()), 0);
  EXPECT_EQ(zw_aes_crypt_cbc(&aes, key.data(), iv.data(), nullptr, 16, out.data()), 0);
  mbedtls_aes_free(&aes);
}

TEST(PairingSettings, DefaultsHaveTheProtocolShapes) {
  using namespace kx::pairing;
  struct Case {
    std::string value;
    size_t length;
    bool label;
  } cases[] = {
      {senderSignatureKeyLabel(), 26, true},   {senderSignatureIVLabel(), 27, true},
      {receiverSignatureKeyLabel(), 27, true}, {receiverSignatureIVLabel(), 29, true},
      {sessionKeyLabel(), 19, true},           {sessionNonceLabel(), 21, true},
      {srpConfirmationKeyLabel(), 21, true},   {srpConfirmationNonceLabel(), 22, true},
      {srpSessionKeyLabel(), 24, true},        {srpSessionNonceLabel(), 26, true},
      {srpIdentity(), 11, false},              {srpBuiltInPassword(), 15, false},
      {kZWCorvexClientAgent(), 18, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.size(), c.length) << c.value;
    for (char ch : c.value) {
      if (c.label) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_') << c.value;
      else EXPECT_TRUE(ch > 0x20 && ch < 0x7F) << c.value;
    }
  }
}

TEST(PairingSettings, EveryDefaultIsDocumented) {
  // KX_SOURCE_DIR gives the path to the source tree, so the test reads the settings document that
  // sits beside the code.
  std::FILE* f = std::fopen(KX_SOURCE_DIR "/docs/settings.md", "rb");
  ASSERT_NE(f, nullptr);
  std::string doc;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) doc.append(buf, n);
  std::fclose(f);
  for (const char* key : {"pairing.senderSignatureKeyLabel", "pairing.senderSignatureIVLabel",
                          "pairing.receiverSignatureKeyLabel", "pairing.receiverSignatureIVLabel",
                          "pairing.sessionKeyLabel", "pairing.sessionNonceLabel", "srp.identity",
                          "srp.builtInPassword", "srp.confirmationKeyLabel", "srp.confirmationNonceLabel",
                          "srp.sessionKeyLabel", "srp.sessionNonceLabel", "keyFrame.maskByte", "corvex.clientAgent"}) {
    // Each key must appear in the document in backticks and must also have an entry in the
    // protocol defaults.
    EXPECT_NE(doc.find(std::string("`") + key + "`"), std::string::npos) << key;
    EXPECT_TRUE(kx::protocolDefaults().count(key)) << key;
  }
}

}  // namespace
