#pragma once
// SRP login: the SRP-6a variant of the Corvex pairing handshake, chosen when
// the receiver's htvInt is 2. Same three exchanges as pair-verify:
//
//   stage 1 (/corvex-setup,  tag 100) shakeHandsSrpM1Client  -> stage 2 reply shakeHandsSrpM1Server
//   stage 3 (/corvex-verify, tag 101) shakeHandsSrpM2Client  -> stage 4 reply shakeHandsSrpM2Server
//   stage 5 (/corvex-verify, tag 102) shakeHandsSrpM3Client  -> stage 6 reply shakeHandsSrpM3Server
//
// The password is the receiver's screen code (password modes 1 and 2) or the
// built-in password (mode 0, the setting "srp.builtInPassword"). A wrong screen
// code shows up as a receiver proof (M2) that does not match at stage 4.
// Every secret in the session is wiped when it is destroyed and never logged.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/value.h"
#include "crypto/ZWSslWrapperTool.h"
#include "crypto/srp6a_client.h"

// One per socket, from its TCP connection to its end.
struct srp_auth_session {
  kx::Bytes receiver_proof;    // M2, stage 4
  kx::Bytes receiver_public;   // B, stage 2, as received
  kx::Bytes salt;              // stage 2, at most 32 bytes
  std::array<uint8_t, 32> receiver_random{};  // stage 6
  std::unique_ptr<kx::crypto::SrpClient> srp_client;
  kx::Bytes session_key;       // K, 40 bytes
  kx::Bytes client_proof;      // M1, 20 bytes
  kx::Bytes client_public;     // A
  std::array<uint8_t, 32> own_random{};       // drawn when stage 5 is built
  char identity[64] = {};
  char password[64] = {};      // at most 63 bytes and a terminating zero
  int64_t password_mode = 0;   // the receiver's atvInt, copied by the socket before stage 1

  srp_auth_session() = default;
  ~srp_auth_session();
  srp_auth_session(const srp_auth_session&) = delete;
  srp_auth_session& operator=(const srp_auth_session&) = delete;
};

srp_auth_session* srp_auth_session_create();
void srp_auth_session_destroy(srp_auth_session* session);
// Copies the receiver's screen code into the password buffer; false (and
// nothing changes) when it is longer than 63 bytes or holds a zero byte.
bool srp_auth_session_set_screen_code(srp_auth_session* session, std::string_view code);

// 1 on success, 0 on failure.
int handle_corvex_setup_m1_response(srp_auth_session* session);
// The sender's confirmation: out needs 64 bytes, tag 16 (both zeroed first).
int auth_session_verify_m2(srp_auth_session* session, uint8_t* out, int out_len, uint8_t* tag, int tag_len);
// Checks the receiver's confirmation (64 encrypted bytes and their 16-byte tag).
int auth_session_verify_m3(srp_auth_session* session, const uint8_t* encrypted, const uint8_t* tag);

class ZWAuthHandsTool {
 public:
  ZWAuthHandsTool() = delete;

  static std::optional<kx::Bytes> shakeHandsSrpM1Client(srp_auth_session* session);
  static std::optional<kx::Bytes> shakeHandsSrpM2Client(srp_auth_session* session);
  static std::optional<kx::Bytes> shakeHandsSrpM3Client(srp_auth_session* session);

  static bool shakeHandsSrpM1Server(srp_auth_session* session, const kx::Bytes& dataVerify);
  static bool shakeHandsSrpM2Server(srp_auth_session* session, const kx::Bytes& dataVerify);
  // On success *ctx receives the sending state and *dctx the receiving state.
  static bool shakeHandsSrpM3Server(srp_auth_session* session, const kx::Bytes& dataVerify, ssl_chacha_ctx** ctx,
                                    ssl_chacha_ctx** dctx);
};
