// Hostile receiver replies for the three SRP login checkers. The first byte
// picks the checker (stage 2, 4 or 6); the rest is the reply body. Stage 2 runs
// on a fresh session that has built its stage-1 body; stages 4 and 6 on a
// session that has completed a well-formed stage 2.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/ZWAuthHandsTool.h"
#include "crypto/handshake_body.h"
#include "log/ZWNLog.h"

namespace {
srp_auth_session* prepared() {
  static srp_auth_session* s = [] {
    ZWNLog::enableZWNLog(false);
    srp_auth_session* p = srp_auth_session_create();
    if (!ZWAuthHandsTool::shakeHandsSrpM1Client(p)) __builtin_trap();
    const uint8_t two = 2;
    uint8_t B[256] = {0x05}, salt[16] = {1, 2, 3};
    B[255] = 7;
    auto body = kx::pairing::buildBody({{1, &two, 1}, {2, &two, 1}, {5, B, 256}, {6, salt, 16}});
    if (!body || !ZWAuthHandsTool::shakeHandsSrpM1Server(p, *body)) __builtin_trap();
    return p;
  }();
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kx::Bytes reply(data + 1, data + size);
  srp_auth_session* ready = prepared();
  switch (data[0] % 3) {
    case 0: {
      std::unique_ptr<srp_auth_session, void (*)(srp_auth_session*)> s(srp_auth_session_create(),
                                                                        srp_auth_session_destroy);
      if (!ZWAuthHandsTool::shakeHandsSrpM1Client(s.get())) __builtin_trap();
      if (ZWAuthHandsTool::shakeHandsSrpM1Server(s.get(), reply) &&
          (s->session_key.size() != 40 || s->client_proof.size() != 20))
        __builtin_trap();
      break;
    }
    case 1:
      (void)ZWAuthHandsTool::shakeHandsSrpM2Server(ready, reply);
      break;
    case 2: {
      ssl_chacha_ctx *ctx = nullptr, *dctx = nullptr;
      bool ok = ZWAuthHandsTool::shakeHandsSrpM3Server(ready, reply, &ctx, &dctx);
      if (ok != (ctx != nullptr) || ok != (dctx != nullptr)) __builtin_trap();
      ssl_chacha_cleanup(ctx);
      ssl_chacha_cleanup(dctx);
      break;
    }
  }
  return 0;
}
