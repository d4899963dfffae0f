/*
 * Runs the client side of an SRP pairing handshake on one srp_auth_session, which owns every
 * secret and zeroes them on destruction. The Client builders produce outgoing bodies and the
 * Server parsers take the receiver's replies. M1Server stores B and the salt, then computes A, the
 * session key and the 20-byte proof that M2Client sends. M2Server checks the receiver's proof
 * against the same SrpClient. M3Client sends an encrypted A‖B confirmation with its own random,
 * and M3Server checks the receiver's B‖A confirmation before deriving both session cipher contexts
 * from the two randoms and the session key.
 */
#include "crypto/ZWAuthHandsTool.h"

#include <sodium.h>

#include <cstring>
#include <string>

#include "crypto/handshake_body.h"
#include "crypto/pairing_random.h"
#include "crypto/pairing_settings.h"
#include "log/ZWNLog.h"

using kx::pairing::buildBody;
using kx::pairing::checkTypeAndStage;
using kx::pairing::fetchRecord;
using kx::pairing::parseBody;

namespace {

const uint8_t kMethod = 0x02;  // SRP

// Zeroes the bytes before clearing, because clear alone would leave the secret in the buffer's
// storage.
void wipe(kx::Bytes& b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
  b.clear();
}

// The first 32 bytes of a value, zero-filled when it is shorter (B comes from
// the receiver and may be short).
std::array<uint8_t, 32> first32(const kx::Bytes& b) {
  // Zero-initialised, so a 20-byte B becomes those 20 bytes followed by 12 zeros.
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), b.data(), b.size() < 32 ? b.size() : 32);
  return out;
}

// Derives a 32-byte key and a 32-byte nonce from the session key under two labels;
// derive_shared_key reports success as 1. M2 and M3 both call this, so both confirmations use the
// same key and nonce, each in a fresh context.
bool deriveConfirmation(const srp_auth_session* s, uint8_t key[32], uint8_t nonce[32]) {
  const std::string keyLabel = kx::pairing::srpConfirmationKeyLabel();
  const std::string nonceLabel = kx::pairing::srpConfirmationNonceLabel();
  const int kLen = static_cast<int>(s->session_key.size());
  if (derive_shared_key(s->session_key.data(), kLen, reinterpret_cast<const uint8_t*>(keyLabel.data()),
                        static_cast<int>(keyLabel.size()), key, 32) != 1) {
    ZWNLOG(ZWNLogLevelError, "derive_aes_key failed!!");
    return false;
  }
  if (derive_shared_key(s->session_key.data(), kLen, reinterpret_cast<const uint8_t*>(nonceLabel.data()),
                        static_cast<int>(nonceLabel.size()), nonce, 32) != 1) {
    ZWNLOG(ZWNLogLevelError, "derive_aes_iv failed!!");
    return false;
  }
  return true;
}


}  // namespace

// Zeroes the owned buffers through wipe and the fixed arrays in place.
srp_auth_session::~srp_auth_session() {
  wipe(receiver_proof);
  wipe(receiver_public);
  wipe(salt);
  wipe(session_key);
  wipe(client_proof);
  wipe(client_public);
  sodium_memzero(receiver_random.data(), receiver_random.size());
  sodium_memzero(own_random.data(), own_random.size());
  sodium_memzero(identity, sizeof identity);
  sodium_memzero(password, sizeof password);
}

// nothrow, so a failed allocation returns nullptr, which every function here rejects.
srp_auth_session* srp_auth_session_create() { return new (std::nothrow) srp_auth_session(); }

void srp_auth_session_destroy(srp_auth_session* session) { delete session; }

bool srp_auth_session_set_screen_code(srp_auth_session* s, std::string_view code) {
  // At most 63 bytes with no NUL, because password is zeroed first and later read back with
  // strnlen, which would stop at an embedded NUL.
  if (!s || code.size() > 63 || code.find('\0') != std::string_view::npos) return false;
  sodium_memzero(s->password, sizeof s->password);
  std::memcpy(s->password, code.data(), code.size());
  return true;
}

// Builds a fresh SrpClient with pairingRandom as its random source, using the fixed 2048-bit
// group, the stored identity, salt and password. It writes client_public, session_key and
// client_proof, returning 1 only when every step succeeds.
int handle_corvex_setup_m1_response(srp_auth_session* s) {
  if (!s) return 0;
  s->srp_client = std::make_unique<kx::crypto::SrpClient>(
      [](uint8_t* out, size_t n) { return kx::pairing::pairingRandom(out, n); });
  auto& srp = *s->srp_client;
  if (!srp.setUsername(s->identity)) {
    ZWNLOG(ZWNLogLevelError, "auth_session_setup,set username failed!!\n");
    return 0;
  }
  const auto& group = kx::crypto::srpGroup2048();
  if (!srp.setParams(group.N, group.g, s->salt)) {
    ZWNLOG(ZWNLogLevelError, "auth_session_setup,set params failed!!\n");
    return 0;
  }
  if (!srp.setPassword(std::string_view(s->password, strnlen(s->password, sizeof s->password)))) {
    ZWNLOG(ZWNLogLevelError, "auth_session_setup,set password failed!!\n");
    return 0;
  }
  if (!srp.genPub(s->client_public)) {
    ZWNLOG(ZWNLogLevelError, "SRP_gen_pub failed\n");
    return 0;
  }
  // Cleared first so that a key from an earlier attempt is not kept.
  wipe(s->session_key);
  if (!srp.computeKey(s->receiver_public, s->session_key)) {
    ZWNLOG(ZWNLogLevelError, "compute_key (client) failed\n");
    return 0;
  }
  if (!srp.respond(s->client_proof)) {
    ZWNLOG(ZWNLogLevelError, "auth_session_verify_m1,create response failed!!\n");
    return 0;
  }
  return 1;
}

int auth_session_verify_m2(srp_auth_session* s, uint8_t* out, int out_len, uint8_t* tag, int tag_len) {
  // Both outputs are zeroed first, so a failure leaves no partial ciphertext or tag.
  if (!s || !out || out_len < 64 || !tag || tag_len < 16 || s->session_key.empty()) return 0;
  std::memset(out, 0, static_cast<size_t>(out_len));
  std::memset(tag, 0, static_cast<size_t>(tag_len));
  uint8_t key[32], nonce[32];
  if (!deriveConfirmation(s, key, nonce)) return 0;
  auto a = first32(s->client_public), b = first32(s->receiver_public);
  std::memcpy(out, a.data(), 32);
  std::memcpy(out + 32, b.data(), 32);
  // Key and nonce are zeroed once the context is set up, since only the context is used from here
  // on.
  ssl_chacha_ctx* ctx = ssl_chacha_setup(key, 32, nonce);
  sodium_memzero(key, sizeof key);
  sodium_memzero(nonce, sizeof nonce);
  int rc = ssl_chacha_encrypt(ctx, out, 64, tag, 16);
  ssl_chacha_cleanup(ctx);
  if (rc != 0) {
    ZWNLOG(ZWNLogLevelError, "auth_session_verify_m2,sig_message decrypt failed!!");
    return 0;
  }
  // own_random is drawn here; M3Client sends it and M3Server feeds it into deriveSessionCiphers.
  if (!kx::pairing::pairingRandom(s->own_random.data(), s->own_random.size())) return 0;
  return 1;
}

int auth_session_verify_m3(srp_auth_session* s, const uint8_t* encrypted, const uint8_t* tag) {
  if (!s || !encrypted || !tag || s->session_key.empty()) return 0;
  uint8_t key[32], nonce[32], plain[64];
  if (!deriveConfirmation(s, key, nonce)) return 0;
  ssl_chacha_ctx* ctx = ssl_chacha_setup(key, 32, nonce);
  sodium_memzero(key, sizeof key);
  sodium_memzero(nonce, sizeof nonce);
  // The input is const and decryption works in place, so it is copied into a local buffer first.
  std::memcpy(plain, encrypted, 64);
  int rc = ssl_chacha_decrypt(ctx, plain, 64, tag);
  ssl_chacha_cleanup(ctx);
  if (rc != 0) {
    ZWNLOG(ZWNLogLevelError, "auth_session_verify_m2,sig_message decrypt failed!!");
    return 0;
  }
  // The receiver's confirmation must hold B then A, the reverse of ours, and is compared with
  // sodium_memcmp.
  uint8_t expected[64];
  auto b = first32(s->receiver_public), a = first32(s->client_public);
  std::memcpy(expected, b.data(), 32);
  std::memcpy(expected + 32, a.data(), 32);
  const bool same = sodium_memcmp(plain, expected, 64) == 0;
  sodium_memzero(plain, sizeof plain);
  if (!same) {
    ZWNLOG(ZWNLogLevelError, "auth_session_verify_m2，sig_message check failed!!");
    return 0;
  }
  return 1;
}

std::optional<kx::Bytes> ZWAuthHandsTool::shakeHandsSrpM1Client(srp_auth_session* s) {
  if (!s) return std::nullopt;
  // Modes 1 and 2 are kept and anything else becomes 0. Only mode 0 loads the built-in password;
  // modes 1 and 2 use whatever screen code is already stored.
  const uint8_t mode = s->password_mode == 1 ? 1 : s->password_mode == 2 ? 2 : 0;
  if (mode == 0) {
    const std::string builtIn = kx::pairing::srpBuiltInPassword();
    if (!srp_auth_session_set_screen_code(s, builtIn)) return std::nullopt;
  }
  const std::string identity = kx::pairing::srpIdentity();
  // The identity must fit with a terminating NUL, since the buffer is zeroed and it is sent as
  // identity.size() + 1 bytes.
  if (identity.size() > 63) return std::nullopt;
  sodium_memzero(s->identity, sizeof s->identity);
  std::memcpy(s->identity, identity.data(), identity.size());
  const uint8_t header[4] = {0x00, kMethod, mode, 0x01};
  const uint8_t stage = 0x01;
  // Record 3 is sent with length 4, which includes the terminating NUL.
  static const char kPin[] = "pin";
  return buildBody({{0, header, 4},
                    {1, &kMethod, 1},
                    {2, &stage, 1},
                    {3, reinterpret_cast<const uint8_t*>(kPin), 4},
                    {4, reinterpret_cast<const uint8_t*>(s->identity), int32_t(identity.size() + 1)}});
}

std::optional<kx::Bytes> ZWAuthHandsTool::shakeHandsSrpM2Client(srp_auth_session* s) {
  // Fails until M1Server has produced client_public and a 20-byte client_proof.
  if (!s || s->client_public.empty() || s->client_proof.size() != 20) return std::nullopt;
  const uint8_t stage = 0x03;
  return buildBody({{1, &kMethod, 1},
                    {2, &stage, 1},
                    {5, s->client_public.data(), int32_t(s->client_public.size())},
                    {8, s->client_proof.data(), 20}});
}

std::optional<kx::Bytes> ZWAuthHandsTool::shakeHandsSrpM3Client(srp_auth_session* s) {
  // Sends the encrypted confirmation as record 9, its tag as 10 and own_random as 11.
  uint8_t encrypted[64], tag[16];
  if (!auth_session_verify_m2(s, encrypted, 64, tag, 16)) return std::nullopt;
  const uint8_t stage = 0x05;
  return buildBody({{1, &kMethod, 1},
                    {2, &stage, 1},
                    {9, encrypted, 64},
                    {10, tag, 16},
                    {11, s->own_random.data(), 32}});
}

bool ZWAuthHandsTool::shakeHandsSrpM1Server(srp_auth_session* s, const kx::Bytes& data) {
  if (!s) return false;
  auto box = parseBody(data);
  if (!box) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsSrpM1Server,data content check failed!!");
    return false;
  }
  if (!checkTypeAndStage(box.get(), "shakeHandsSrpM1Server,data get type failed!!",
                         "shakeHandsSrpM1Server,data get stage failed!!"))
    return false;
  // B may be up to 512 bytes and the salt up to 32; fetchRecord reports the actual lengths.
  uint8_t B[512], salt[32];
  int bLen = 0, saltLen = 0;
  if (!fetchRecord(box.get(), 5, B, sizeof B, &bLen) || !fetchRecord(box.get(), 6, salt, sizeof salt, &saltLen)) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsSrpM1Server,data parse data failed!!");
    return false;
  }
  s->receiver_public.assign(B, B + bLen);
  wipe(s->salt);
  s->salt.assign(salt, salt + saltLen);
  return handle_corvex_setup_m1_response(s) == 1;
}

bool ZWAuthHandsTool::shakeHandsSrpM2Server(srp_auth_session* s, const kx::Bytes& data) {
  if (!s) return false;
  auto box = parseBody(data);
  if (!box) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsSrpM2Server,data content check failed!!");
    return false;
  }
  if (!checkTypeAndStage(box.get(), "shakeHandsSrpM2Server,data get type failed!!",
                         "shakeHandsSrpM2Server,data get stage failed!!"))
    return false;
  uint8_t proof[64];
  int len = 0;
  if (!fetchRecord(box.get(), 8, proof, sizeof proof, &len)) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsSrpM2Server,data parse data failed!!");
    return false;
  }
  s->receiver_proof.assign(proof, proof + len);
  // Needs the SrpClient that M1Server created; without it the proof is rejected.
  return s->srp_client && s->srp_client->verifyServerProof(s->receiver_proof);
}

bool ZWAuthHandsTool::shakeHandsSrpM3Server(srp_auth_session* s, const kx::Bytes& data, ssl_chacha_ctx** ctx,
                                            ssl_chacha_ctx** dctx) {
  if (!s || !ctx || !dctx) return false;
  auto box = parseBody(data);
  if (!box) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsSrpM3Server,data content check failed!!");
    return false;
  }
  if (!checkTypeAndStage(box.get(), "shakeHandsSrpM3Server,data get type failed!!",
                         "shakeHandsSrpM3Server,data get stage failed!!"))
    return false;
  uint8_t encrypted[64], tag[16], random[32];
  if (!fetchRecord(box.get(), 9, encrypted, 64) || !fetchRecord(box.get(), 10, tag, 16) ||
      !fetchRecord(box.get(), 11, random, 32) || !auth_session_verify_m3(s, encrypted, tag)) {
    ZWNLOG(ZWNLogLevelError, "shakeHandsSrpM3Server,data parse data failed!!");
    return false;
  }
  // The receiver's random is stored only after its confirmation has been verified.
  std::memcpy(s->receiver_random.data(), random, 32);
  // deriveSessionCiphers receives only a pointer to the key, so the 32-byte minimum is checked
  // here.
  if (s->session_key.size() < 32) return false;
  return kx::pairing::deriveSessionCiphers(s->own_random.data(), s->receiver_random.data(), s->session_key.data(),
                                           kx::pairing::srpSessionKeyLabel(), kx::pairing::srpSessionNonceLabel(), ctx,
                                           dctx);
}
